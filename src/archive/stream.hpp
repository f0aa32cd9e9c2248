// Byte sources and sinks of archives, and the 8192-byte buffers the archive code reads and
// writes through.
//
// ByteReader and ByteWriter are the whole contract between the archive code and where its bytes
// live: a file (by path or descriptor), memory, or an adapter over a Python file-like object.
// Every failure they report is an Io error ("IO error: ..."); positions are absolute byte
// offsets from the start of the source or sink.
//
// Invariants:
// - BufReader and BufWriter never pass a source or sink more than one request's worth of
//   trust: a read that returns more bytes than asked, or a write that reports more than it was
//   given, is an Io error; a write that accepts nothing is "failed to write whole buffer".
// - BufWriter flushes before every seek and before it reports a position, so bytes written
//   earlier never land at a later position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace vek::archive {

inline constexpr std::size_t STREAM_BUF_SIZE = 8192;

enum class Whence : uint8_t {
    Start = 0,
    Current = 1,
    End = 2,
};

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at most dst.size() bytes; 0 means the end of the source (dst is never empty).
    virtual Result<std::size_t> read(std::span<std::byte> dst) = 0;
    // Moves the position and returns the new absolute position.
    virtual Result<uint64_t> seek(int64_t offset, Whence whence) = 0;
    virtual Result<uint64_t> tell() { return seek(0, Whence::Current); }
    // The total number of bytes, for a source that knows it (a regular file, memory).
    virtual std::optional<uint64_t> size() const { return std::nullopt; }
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes some prefix of src and returns its length (0 counts as a failure of the sink).
    virtual Result<std::size_t> write(std::span<const std::byte> src) = 0;
    virtual Result<uint64_t> seek(int64_t offset, Whence whence) = 0;
    virtual Result<uint64_t> tell() { return seek(0, Whence::Current); }
    virtual Status flush() { return {}; }
};

// ---- files ----

// A file descriptor, owned (closed on destruction) or borrowed.
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fd() const { return fd_; }

    Result<uint64_t> seek(int64_t offset, Whence whence);
    // The file's size from fstat.
    Result<uint64_t> file_size() const;

private:
    int fd_ = -1;
    bool owned_ = false;
};

class FileReader final : public ByteReader {
public:
    static Result<FileReader> open(const std::string& path);
    // Borrows `fd`; the caller keeps it open while the reader lives.
    static Result<FileReader> from_fd(int fd);

    Result<std::size_t> read(std::span<std::byte> dst) override;
    Result<uint64_t> seek(int64_t offset, Whence whence) override { return file_.seek(offset, whence); }
    std::optional<uint64_t> size() const override { return size_; }

    int fd() const { return file_.fd(); }

private:
    FileReader(FileHandle file, std::optional<uint64_t> size) : file_(std::move(file)), size_(size) {}
    FileHandle file_;
    std::optional<uint64_t> size_;  // known for regular files
};

class FileWriter final : public ByteWriter {
public:
    // Read and write, created; an existing file is refused.
    static Result<FileWriter> create_new(const std::string& path);
    // Write only, created when missing, positioned at its end.  Not opened in append mode, so
    // the writer's seeks take effect.
    static Result<FileWriter> open_end(const std::string& path);
    // Borrows `fd` at its current position.
    static FileWriter from_fd(int fd) { return FileWriter(FileHandle(fd, false)); }

    Result<std::size_t> write(std::span<const std::byte> src) override;
    Result<uint64_t> seek(int64_t offset, Whence whence) override { return file_.seek(offset, whence); }

    int fd() const { return file_.fd(); }

private:
    explicit FileWriter(FileHandle file) : file_(std::move(file)) {}
    FileHandle file_;
};

// ---- memory ----

// Reads a borrowed byte range.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::byte> data) : data_(data) {}
    explicit MemoryReader(std::span<const uint8_t> data) : data_(std::as_bytes(data)) {}

    Result<std::size_t> read(std::span<std::byte> dst) override;
    Result<uint64_t> seek(int64_t offset, Whence whence) override;
    std::optional<uint64_t> size() const override { return data_.size(); }

private:
    std::span<const std::byte> data_;
    uint64_t pos_ = 0;  // may lie past the end
};

// Writes into an owned growable byte list; a write past the end fills the gap with zeros.
class MemoryWriter final : public ByteWriter {
public:
    MemoryWriter() = default;
    explicit MemoryWriter(std::vector<uint8_t> initial) : bytes_(std::move(initial)), pos_(bytes_.size()) {}

    Result<std::size_t> write(std::span<const std::byte> src) override;
    Result<uint64_t> seek(int64_t offset, Whence whence) override;

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

// ---- buffering ----

class BufReader {
public:
    explicit BufReader(ByteReader& inner, std::size_t capacity = STREAM_BUF_SIZE);

    ByteReader& inner() { return *inner_; }

    // Some bytes, from the buffer when it holds any; 0 at the end of the source.
    Result<std::size_t> read(std::span<std::byte> dst);
    // All of dst, or Io "failed to fill whole buffer" when the source ends first.
    Status read_exact(std::span<std::byte> dst);
    // Moves by `offset` from the current logical position; keeps the buffered bytes when the
    // target lies inside them, otherwise discards them and seeks the source.
    Status seek_relative(int64_t offset);
    // Absolute seek of the source; the buffer is discarded.
    Result<uint64_t> seek(int64_t offset, Whence whence);
    // Bytes left from the logical position to the source's end, when the source knows its size
    // (asks the source for its position); none otherwise.
    Result<std::optional<uint64_t>> remaining_in_source();

private:
    ByteReader* inner_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;     // next unread byte in buf_
    std::size_t filled_ = 0;  // bytes of buf_ holding source data
};

class BufWriter {
public:
    explicit BufWriter(ByteWriter& inner, std::size_t capacity = STREAM_BUF_SIZE);
    // Pending bytes are written on destruction only by an explicit flush(): errors there would
    // be lost, so callers flush and check.
    ~BufWriter() = default;

    ByteWriter& inner() { return *inner_; }

    Status write_all(std::span<const std::byte> src);
    Status write_all(std::span<const uint8_t> src) { return write_all(std::as_bytes(src)); }
    Status write_zeros(std::size_t n);
    // Pending bytes to the sink, then the sink's own flush.
    Status flush();
    // Pending bytes to the sink, then the sink's seek.
    Result<uint64_t> seek(int64_t offset, Whence whence);
    // Pending bytes to the sink, then the sink's position.
    Result<uint64_t> position();

private:
    Status flush_buffer();

    ByteWriter* inner_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// Io "failed to fill whole buffer": a source that ended before the bytes asked for.
VEK_COLD Error fill_whole_buffer_fail();
// Io "failed to write whole buffer": a sink that accepted no bytes.
VEK_COLD Error write_whole_buffer_fail();

}  // namespace vek::archive
