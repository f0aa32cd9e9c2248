// A read-only, shared memory map of a whole file, owned through std::shared_ptr.
//
// Invariants:
// - The mapping covers bytes [0, size()) of the file as it was when mapped, starting on a page
//   boundary; it is unmapped exactly once, when the last shared_ptr goes (the count is atomic).
// - An empty file maps nothing: data() is null and size() is 0.
// - The file must not shrink while mapped; touching pages beyond a truncated end is the
//   platform's SIGBUS, which no check here can prevent.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "error.hpp"

namespace vek {

class Mmap {
public:
    // Maps the whole file open at `fd` (read-only, shared).  The descriptor stays the caller's;
    // the map outlives it.  Io when the size cannot be taken or the map fails.
    static Result<std::shared_ptr<const Mmap>> map_fd(int fd);
    // Opens `path` read-only, maps it whole and closes it again.  Io on any failure.
    static Result<std::shared_ptr<const Mmap>> map_path(const char* path);

    Mmap(const Mmap&) = delete;
    Mmap& operator=(const Mmap&) = delete;
    ~Mmap();

    const std::byte* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return len_; }
    std::span<const std::byte> bytes() const noexcept { return {ptr_, len_}; }

private:
    Mmap(const std::byte* ptr, std::size_t len) noexcept : ptr_(ptr), len_(len) {}

    const std::byte* ptr_;
    std::size_t len_;
};

}  // namespace vek
