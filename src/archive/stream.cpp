/*
 * Implements byte sources and sinks: POSIX file handles, an in-memory reader and writer, and
 * BufReader and BufWriter wrapping any ByteReader or ByteWriter. File reads and writes retry on
 * EINTR and move at most 1 GiB per call, so callers loop for the rest. Memory streams keep a
 * uint64 position, and their seeks go through offset_position. BufReader keeps a window [pos_,
 * filled_) of bytes already taken from its source, so the source stands filled_ - pos_ bytes past
 * the logical position and every seek or size query corrects for that. BufWriter holds up to cap_
 * bytes and flushes them before any seek or position query.
 */
#include "archive/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::archive {

// Reported when a source ends or a sink stops accepting bytes before the whole span is done.
Error fill_whole_buffer_fail() { return Error::io_message("failed to fill whole buffer"); }

Error write_whole_buffer_fail() { return Error::io_message("failed to write whole buffer"); }

namespace {

VEK_COLD Error invalid_seek_fail() { return Error::io_message("invalid seek to a negative or overflowing position"); }

// A source or sink claiming more bytes than the span it was given is treated as an error rather
// than trusted.
VEK_COLD Error read_overrun_fail(std::size_t got, std::size_t asked) {
    return Error::io_message(fmt::format("source returned {} bytes for a read of {}", got, asked));
}

VEK_COLD Error write_overrun_fail(std::size_t got, std::size_t asked) {
    return Error::io_message(fmt::format("sink reported {} bytes written for a write of {}", got, asked));
}

int to_os_whence(Whence w) {
    switch (w) {
        case Whence::Start: return SEEK_SET;
        case Whence::Current: return SEEK_CUR;
        case Whence::End: return SEEK_END;
    }
    // Only reached for a Whence outside its three enumerators.
    return SEEK_SET;
}

// The position `offset` from `base`, refused when negative or beyond int64.
Result<uint64_t> offset_position(uint64_t base, int64_t offset) {
    // A base above the int64 range is refused before the cast; base 10 with offset -11, or base
    // INT64_MAX with offset 1, also fail.
    if (base > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::unexpected(invalid_seek_fail());
    int64_t r = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(base), offset, &r) || r < 0)
        return std::unexpected(invalid_seek_fail());
    return static_cast<uint64_t>(r);
}

Result<int> open_fd(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        // O_CLOEXEC is added to every open; an open interrupted by a signal is retried.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
    }
}

}  // namespace

// ---- FileHandle ----

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        // The current descriptor is closed only if owned; the source gets fd -1 so its destructor
        // closes nothing.
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        owned_ = o.owned_;
        o.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<uint64_t> FileHandle::seek(int64_t offset, Whence whence) {
    // Errors come from lseek itself, e.g. EINVAL for a negative result or ESPIPE on a pipe.
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), to_os_whence(whence));
    if (r < 0) return std::unexpected(Error::io_errno(errno));
    return static_cast<uint64_t>(r);
}

Result<uint64_t> FileHandle::file_size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(Error::io_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

// ---- FileReader ----

namespace {
Result<std::optional<uint64_t>> regular_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
    // Non-regular files such as pipes get no size, so later size queries report it as unknown.
    if (!S_ISREG(st.st_mode)) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}
}  // namespace

Result<FileReader> FileReader::open(const std::string& path) {
    // If fstat fails, the owning handle closes the new descriptor as it goes out of scope.
    FileHandle f(VEK_TRY(open_fd(path, O_RDONLY)), true);
    auto size = VEK_TRY(regular_size(f.fd()));
    return FileReader(std::move(f), size);
}

Result<FileReader> FileReader::from_fd(int fd) {
    auto size = VEK_TRY(regular_size(fd));
    // The descriptor is not owned, so closing it stays with the caller.
    return FileReader(FileHandle(fd, false), size);
}

Result<std::size_t> FileReader::read(std::span<std::byte> dst) {
    // A short count is a normal result and 0 means end of file; callers that need every byte loop,
    // as read_exact does.
    const std::size_t n = std::min<std::size_t>(dst.size(), std::size_t{1} << 30);
    for (;;) {
        ssize_t r = ::read(file_.fd(), dst.data(), n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
    }
}

// ---- FileWriter ----

Result<FileWriter> FileWriter::create_new(const std::string& path) {
    // O_EXCL makes this fail when the path already exists; mode 0666 is reduced by the umask.
    FileHandle f(VEK_TRY(open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666)), true);
    return FileWriter(std::move(f));
}

Result<FileWriter> FileWriter::open_end(const std::string& path) {
    // Existing content is kept and writing starts at its end, but without O_APPEND a later seek
    // can still write elsewhere.
    FileHandle f(VEK_TRY(open_fd(path, O_WRONLY | O_CREAT, 0666)), true);
    VEK_TRY(f.seek(0, Whence::End));
    return FileWriter(std::move(f));
}

Result<std::size_t> FileWriter::write(std::span<const std::byte> src) {
    const std::size_t n = std::min<std::size_t>(src.size(), std::size_t{1} << 30);
    for (;;) {
        ssize_t r = ::write(file_.fd(), src.data(), n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
    }
}

// ---- memory ----

Result<std::size_t> MemoryReader::read(std::span<std::byte> dst) {
    // A position left past the end by a seek reads as end of data.
    if (pos_ >= data_.size()) return std::size_t{0};
    const std::size_t n = std::min<uint64_t>(dst.size(), data_.size() - pos_);
    if (n == 0) return std::size_t{0};
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<uint64_t> MemoryReader::seek(int64_t offset, Whence whence) {
    const uint64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : data_.size();
    pos_ = VEK_TRY(offset_position(base, offset));
    return pos_;
}

Result<std::size_t> MemoryWriter::write(std::span<const std::byte> src) {
    // An empty write returns before resizing, so it never extends the buffer after a seek past the
    // end.
    if (src.empty()) return std::size_t{0};
    uint64_t end = 0;
    // Refuses positions whose end would overflow uint64 or exceed the vector's limit.
    if (__builtin_add_overflow(pos_, src.size(), &end) || end > bytes_.max_size())
        return std::unexpected(Error::io_message("memory sink is full"));
    if (end > bytes_.size()) bytes_.resize(end);  // zero-fills a gap left by a seek past the end
    std::memcpy(bytes_.data() + pos_, src.data(), src.size());
    pos_ = end;
    return src.size();
}

Result<uint64_t> MemoryWriter::seek(int64_t offset, Whence whence) {
    const uint64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : bytes_.size();
    pos_ = VEK_TRY(offset_position(base, offset));
    return pos_;
}

// ---- BufReader ----

BufReader::BufReader(ByteReader& inner, std::size_t capacity)
    : inner_(&inner), buf_(std::make_unique<std::byte[]>(capacity)), cap_(capacity) {}

Result<std::size_t> BufReader::read(std::span<std::byte> dst) {
    if (dst.empty()) return std::size_t{0};
    // The source is read only once the window is used up; the window is reset first so both paths
    // leave it empty.
    if (pos_ == filled_) {
        pos_ = filled_ = 0;
        // Large reads bypass the buffer.
        if (dst.size() >= cap_) {
            const std::size_t n = VEK_TRY(inner_->read(dst));
            // An overrun leaves the window empty, so no bad bytes are served later.
            if (n > dst.size()) return std::unexpected(read_overrun_fail(n, dst.size()));
            return n;
        }
        const std::size_t n = VEK_TRY(inner_->read(std::span(buf_.get(), cap_)));
        if (n > cap_) return std::unexpected(read_overrun_fail(n, cap_));
        filled_ = n;
        if (n == 0) return std::size_t{0};
    }
    // Returns at most what the window holds, even when dst wants more, so a read across a refill
    // is short.
    const std::size_t n = std::min(dst.size(), filled_ - pos_);
    std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
    return n;
}

Status BufReader::read_exact(std::span<std::byte> dst) {
    while (!dst.empty()) {
        const std::size_t n = VEK_TRY(read(dst));
        // Bytes read before the source ran dry are consumed and lost to the caller.
        if (n == 0) return std::unexpected(fill_whole_buffer_fail());
        dst = dst.subspan(n);
    }
    return {};
}

Status BufReader::seek_relative(int64_t offset) {
    const int64_t ahead = static_cast<int64_t>(filled_ - pos_);
    const int64_t behind = static_cast<int64_t>(pos_);
    // With filled_ 100 and pos_ 40, any offset from -40 to 60 only moves pos_ and keeps the
    // buffer.
    if (offset >= -behind && offset <= ahead) {
        pos_ = static_cast<std::size_t>(static_cast<int64_t>(pos_) + offset);
        return {};
    }
    // The source stands `ahead` bytes past the logical position.
    int64_t rel = 0;
    // In that example offset 100 becomes a source seek of 40, since the source already stands 60
    // bytes ahead.
    if (__builtin_sub_overflow(offset, ahead, &rel)) return std::unexpected(invalid_seek_fail());
    pos_ = filled_ = 0;
    VEK_TRY(inner_->seek(rel, Whence::Current));
    return {};
}

Result<uint64_t> BufReader::seek(int64_t offset, Whence whence) {
    // Only a Current seek needs the window's lead subtracted; Start and End positions are
    // absolute.
    if (whence == Whence::Current) {
        int64_t rel = 0;
        if (__builtin_sub_overflow(offset, static_cast<int64_t>(filled_ - pos_), &rel))
            return std::unexpected(invalid_seek_fail());
        offset = rel;
    }
    // The window is discarded even if the source seek then fails.
    pos_ = filled_ = 0;
    return inner_->seek(offset, whence);
}

Result<std::optional<uint64_t>> BufReader::remaining_in_source() {
    const std::optional<uint64_t> size = inner_->size();
    if (!size) return std::optional<uint64_t>{};
    const uint64_t source_pos = VEK_TRY(inner_->tell());
    const uint64_t ahead = filled_ - pos_;
    // The logical position is the source's position minus the unread window, clamped at 0.
    const uint64_t pos = source_pos >= ahead ? source_pos - ahead : 0;
    return std::optional<uint64_t>(*size > pos ? *size - pos : 0);
}

// ---- BufWriter ----

BufWriter::BufWriter(ByteWriter& inner, std::size_t capacity)
    : inner_(&inner), buf_(std::make_unique<std::byte[]>(capacity)), cap_(capacity) {}

namespace {
Status write_all_to(ByteWriter& w, std::span<const std::byte> src) {
    while (!src.empty()) {
        const std::size_t n = VEK_TRY(w.write(src));
        if (n == 0) return std::unexpected(write_whole_buffer_fail());
        if (n > src.size()) return std::unexpected(write_overrun_fail(n, src.size()));
        src = src.subspan(n);
    }
    return {};
}
}  // namespace

Status BufWriter::flush_buffer() {
    if (len_ == 0) return {};
    // The buffer is emptied even on failure: a caller that goes on after an error must not
    // see the same bytes written twice.
    const std::size_t len = len_;
    len_ = 0;
    return write_all_to(*inner_, std::span<const std::byte>(buf_.get(), len));
}

Status BufWriter::write_all(std::span<const std::byte> src) {
    if (src.empty()) return {};
    // With cap_ 8, 5 bytes held and 4 more arriving, the buffer is flushed and then takes the 4; a
    // span of 8 or more goes straight to the sink.
    if (src.size() > cap_ - len_) {
        VEK_TRY(flush_buffer());
        if (src.size() >= cap_) return write_all_to(*inner_, src);
    }
    std::memcpy(buf_.get() + len_, src.data(), src.size());
    len_ += src.size();
    return {};
}

Status BufWriter::write_zeros(std::size_t n) {
    // Zeros pass through write_all in chunks of at most 64 bytes, so they are buffered like any
    // other data.
    static constexpr std::byte zeros[64] = {};
    while (n > 0) {
        const std::size_t k = std::min(n, sizeof zeros);
        VEK_TRY(write_all(std::span<const std::byte>(zeros, k)));
        n -= k;
    }
    return {};
}

Status BufWriter::flush() {
    // Buffered bytes reach the inner sink before it is flushed itself.
    VEK_TRY(flush_buffer());
    return inner_->flush();
}

Result<uint64_t> BufWriter::seek(int64_t offset, Whence whence) {
    // Flushing first makes buffered bytes land at the old position, not the new one.
    VEK_TRY(flush_buffer());
    return inner_->seek(offset, whence);
}

Result<uint64_t> BufWriter::position() {
    // The buffer is flushed so the inner position counts every byte written so far.
    VEK_TRY(flush_buffer());
    return inner_->tell();
}

}  // namespace vek::archive
