#include "util/mmap.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

Result<std::shared_ptr<const Mmap>> Mmap::map_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) [[unlikely]]
        return std::unexpected(Error::io_errno(errno));
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) [[unlikely]]
        return std::unexpected(Error::io_errno(EFBIG));
    const auto len = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0; an empty file has nothing to map.
    if (len == 0) return std::shared_ptr<const Mmap>(new Mmap(nullptr, 0));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) [[unlikely]]
        return std::unexpected(Error::io_errno(errno));
    // Built before anything else can fail, so the mapping never leaks.
    return std::shared_ptr<const Mmap>(new Mmap(static_cast<const std::byte*>(p), len));
}

Result<std::shared_ptr<const Mmap>> Mmap::map_path(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) [[unlikely]]
        return std::unexpected(Error::io_errno(errno));
    auto map = map_fd(fd);
    ::close(fd);
    return map;
}

Mmap::~Mmap() {
    if (len_ != 0) ::munmap(const_cast<std::byte*>(ptr_), len_);
}

}  // namespace vek
