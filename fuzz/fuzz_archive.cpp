// Opens arbitrary bytes as an archive in the three ways a user can (a file read into memory, a
// file memory-mapped, a stream of unknown size) and reads every block it can.  Whatever the
// bytes, nothing may crash, read or write out of bounds, or allocate far beyond the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/array.hpp"
#include "archive/stream.hpp"
#include "codec/read_context.hpp"

namespace {

using namespace vek;
using namespace vek::archive;

// Blocks decoding to more than this are only located, not decoded: an archive of a few bytes
// may rightly describe a block of gigabytes.
constexpr uint64_t DECODE_LIMIT = uint64_t{1} << 20;

class UnsizedReader final : public ByteReader {
public:
    UnsizedReader(const uint8_t* data, std::size_t size) : inner_(std::span<const uint8_t>(data, size)) {}
    Result<std::size_t> read(std::span<std::byte> dst) override { return inner_.read(dst); }
    Result<uint64_t> seek(int64_t o, Whence w) override { return inner_.seek(o, w); }

private:
    MemoryReader inner_;
};

template <class K>
void read_every_block(const BlockTable<K>& t, ReadContext& ctx) {
    const uint64_t block_bytes = uint64_t{t.block_size()} * t.element_type().itemsize();
    std::vector<std::byte> buf;
    if (block_bytes <= DECODE_LIMIT) buf.resize(block_bytes);
    for (uint64_t i = 0; i < t.nblocks(); ++i) {
        if (block_bytes > DECODE_LIMIT) {
            (void)t.block_bytes(i);
            continue;
        }
        (void)t.read_block(i, buf, ctx);
    }
}

// An in-memory file with a path, so the file readers run unchanged and fast.
struct MemFile {
    MemFile() {
        fd = ::memfd_create("vek_fuzz", 0);
        if (fd < 0) __builtin_trap();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() { ::close(fd); }
    void fill(const uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
    }
    int fd = -1;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemFile file;
    static ReadContext ctx;
    // The first byte is not archive data: it says where the archive starts in the file (1 to 8)
    // and whether the stream reader is told the length, so that every input covers non-zero
    // positions and both kinds of stream.
    if (size == 0) return 0;
    const uint64_t offset = 1 + (data[0] & 0x07);
    const bool with_len = (data[0] & 0x08) == 0;
    file.fill(data, size);
    const uint64_t len = size > offset ? size - offset : 0;
    for (bool strict : {true, false}) {
        if (auto a = read_from_file_section(file.path, offset, len, {}, strict)) read_every_block(a->storage().table(), ctx);
        if (auto a = read_from_file_mmap(file.path, offset, len, {}, strict)) read_every_block(a->storage().table(), ctx);
        const std::size_t skip = static_cast<std::size_t>(std::min<uint64_t>(offset, size));
        UnsizedReader src(data + skip, size - skip);
        BufReader buf(src);
        if (auto c = read_from(buf, with_len ? std::optional<uint64_t>(len) : std::nullopt, {}, strict))
            read_every_block(c->table(), ctx);
    }
    return 0;
}
