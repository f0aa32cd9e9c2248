#include "archive.hpp"

#include "util/numpy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "archive/array.hpp"
#include "archive/stream.hpp"
#include "array_class.hpp"
#include "ops/common/operand.hpp"
#include "params.hpp"
#include "util/convert.hpp"
#include "util/exit_revoke.hpp"
#include "util/gil.hpp"
#include "util/interrupt.hpp"
#include "util/pyref.hpp"

namespace vek::py {

namespace {

using archive::Whence;

// One call of read() asks for at most this much: a Python file allocates the size it is asked
// for before it reads, so the request must not follow a length that a header merely claims.
constexpr std::size_t READ_CALL_MAX = std::size_t{1} << 20;
// One call of write() gets a fresh bytes object of at most this much: the callee may keep it.
constexpr std::size_t WRITE_CALL_MAX = archive::STREAM_BUF_SIZE;

// ---- exceptions of Python methods ----

// "ValueError: the text".
std::string exception_text(PyObject* exc) {
    std::string text = type_name(exc);
    text += ": ";
    PyRef str = PyRef::steal(PyObject_Str(exc));
    Py_ssize_t len = 0;
    const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &len) : nullptr;
    if (s) {
        text.append(s, static_cast<std::size_t>(len));
    } else {
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return text;
}

// The bound methods of one file-like object, and what their failures left behind.
class PyMethods {
public:
    // The first exception of a method that must reach the caller as it is: one that is not an
    // Exception (KeyboardInterrupt, SystemExit, vek.Panic).
    PyRef take_escaped() noexcept { return std::move(escaped_); }

protected:
    // The pending Python exception as an input/output error ("IO error: ValueError: ...").
    Error from_python() {
        PyRef exc = fetch_exception();
        if (!exc) return Error::io_message("SystemError: a method failed without setting an exception");
        std::string text = exception_text(exc.get());
        if (!escaped_ && !PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) escaped_ = std::move(exc);
        return Error::io_message(text);
    }

    // The position a seek() result gives: the result itself, or tell() when it is None.
    Result<uint64_t> position(PyRef result, PyObject* tell) {
        if (!result) return std::unexpected(from_python());
        if (result.get() == Py_None) {
            result = PyRef::steal(PyObject_CallNoArgs(tell));
            if (!result) return std::unexpected(from_python());
        }
        auto pos = to_u64(result.get());
        if (!pos) return std::unexpected(from_python());
        return *pos;
    }

    Result<uint64_t> call_seek(PyObject* seek, PyObject* tell, int64_t offset, Whence whence) {
        PyRef off = PyRef::steal(PyLong_FromLongLong(offset));
        PyRef wh = PyRef::steal(PyLong_FromLong(static_cast<long>(whence)));
        if (!off || !wh) return std::unexpected(from_python());
        PyObject* args[] = {off.get(), wh.get()};
        return position(PyRef::steal(PyObject_Vectorcall(seek, args, 2, nullptr)), tell);
    }

private:
    PyRef escaped_;
};

class PyReader final : public archive::ByteReader, public PyMethods {
public:
    PyReader(PyRef read, PyRef seek, PyRef tell)
        : read_(std::move(read)), seek_(std::move(seek)), tell_(std::move(tell)) {}

    Result<std::size_t> read(std::span<std::byte> dst) override {
        dst = dst.first(std::min(dst.size(), READ_CALL_MAX));
        PyRef n = PyRef::steal(PyLong_FromSize_t(dst.size()));
        if (!n) return std::unexpected(from_python());
        PyRef got = PyRef::steal(PyObject_CallOneArg(read_.get(), n.get()));
        if (!got) return std::unexpected(from_python());
        if (got.get() == Py_None) return std::size_t{0};
        return copy_result(got.get(), dst);
    }

    Result<uint64_t> seek(int64_t offset, Whence whence) override {
        return call_seek(seek_.get(), tell_.get(), offset, whence);
    }

private:
    VEK_COLD static Error overrun(std::size_t got, std::size_t asked) {
        return Error::io_message(fmt::format("read() returned {} bytes for a request of {}", got, asked));
    }

    Result<std::size_t> copy_bytes(const char* data, Py_ssize_t len, std::span<std::byte> dst) {
        const auto n = static_cast<std::size_t>(len);
        if (n > dst.size()) return std::unexpected(overrun(n, dst.size()));
        if (n > 0) std::memcpy(dst.data(), data, n);
        return n;
    }

    // What read() returned: bytes, or any other sequence of byte values (bytearray, memoryview,
    // a list of ints), copied into dst.
    Result<std::size_t> copy_result(PyObject* got, std::span<std::byte> dst) {
        if (PyBytes_Check(got)) return copy_bytes(PyBytes_AS_STRING(got), PyBytes_GET_SIZE(got), dst);
        if (PyByteArray_Check(got)) return copy_bytes(PyByteArray_AS_STRING(got), PyByteArray_GET_SIZE(got), dst);
        if (PyUnicode_Check(got)) {
            raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return std::unexpected(from_python());
        }
        if (!PySequence_Check(got)) {
            raise(PyExc_TypeError, "'{}' object cannot be converted to 'Sequence'", type_name(got));
            return std::unexpected(from_python());
        }
        const Py_ssize_t len = PySequence_Size(got);
        if (len < 0) return std::unexpected(from_python());
        const auto n = static_cast<std::size_t>(len);
        if (n > dst.size()) return std::unexpected(overrun(n, dst.size()));
        for (Py_ssize_t i = 0; i < len; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(got, i));
            if (!item) return std::unexpected(from_python());
            auto v = to_u64(item.get());
            if (!v) return std::unexpected(from_python());
            if (*v > 255) {
                raise(PyExc_ValueError, "byte must be in range(0, 256)");
                return std::unexpected(from_python());
            }
            dst[static_cast<std::size_t>(i)] = static_cast<std::byte>(*v);
        }
        return n;
    }

    PyRef read_, seek_, tell_;
};

class PyWriter final : public archive::ByteWriter, public PyMethods {
public:
    PyWriter(PyRef write, PyRef seek, PyRef tell, PyRef flush)
        : write_(std::move(write)), seek_(std::move(seek)), tell_(std::move(tell)), flush_(std::move(flush)) {}

    // Hands write() a bytes copy: a view of the caller's buffer would change under an object
    // that keeps it.
    Result<std::size_t> write(std::span<const std::byte> src) override {
        const std::size_t n = std::min(src.size(), WRITE_CALL_MAX);
        PyRef chunk = PyRef::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(src.data()), static_cast<Py_ssize_t>(n)));
        if (!chunk) return std::unexpected(from_python());
        PyRef got = PyRef::steal(PyObject_CallOneArg(write_.get(), chunk.get()));
        if (!got) return std::unexpected(from_python());
        if (got.get() == Py_None) return n;
        auto count = to_u64(got.get());
        if (!count) return std::unexpected(from_python());
        if (*count > n)
            return std::unexpected(
                Error::io_message(fmt::format("write() reported {} bytes written for a buffer of {}", *count, n)));
        return static_cast<std::size_t>(*count);
    }

    Result<uint64_t> seek(int64_t offset, Whence whence) override {
        return call_seek(seek_.get(), tell_.get(), offset, whence);
    }

    Status flush() override {
        if (!flush_) return {};
        PyRef r = PyRef::steal(PyObject_CallNoArgs(flush_.get()));
        if (!r) return std::unexpected(from_python());
        return {};
    }

private:
    PyRef write_, seek_, tell_, flush_;  // flush_ empty: the object has none
};

// ---- file-like objects ----

// hasattr(): only an AttributeError means no.
PyResult<bool> has_attr(PyObject* obj, const char* name) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
    if (v) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    return false;
}

// The attribute, or an empty reference when fetching it failed with an Exception (dropped).
PyResult<PyRef> try_attr(PyObject* obj, const char* name) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    PyErr_Clear();
    return PyRef();
}

struct FileMethods {
    PyRef io, seek, tell, flush;  // io: read or write
};

// `io_name` is "read" or "write"; flush is fetched for writers only, and may be missing.
PyResult<FileMethods> file_methods(PyObject* obj, const char* io_name, bool writer) {
    if (!VEK_PY_TRY(has_attr(obj, io_name)))
        return raise(PyExc_TypeError, "Expected a file path or a file-like object with a '{}' method", io_name);
    FileMethods m;
    const char* names[] = {io_name, "seek", "tell"};
    PyRef* slots[] = {&m.io, &m.seek, &m.tell};
    for (int i = 0; i < 3; ++i) {
        *slots[i] = VEK_PY_TRY(try_attr(obj, names[i]));
        if (!*slots[i]) return raise(PyExc_TypeError, "Object must have a '{}' method", names[i]);
    }
    if (writer) m.flush = VEK_PY_TRY(try_attr(obj, "flush"));
    return m;
}

// ---- paths ----

struct FsPath {
    PyRef name;          // os.fspath(obj), a str or bytes: the file name of OSErrors
    std::string native;  // in the file-system encoding; holds no NUL
};

// obj as a path when it is one (str, bytes, os.PathLike); none when it is not.  A path that
// cannot name a file (an embedded NUL, unencodable text) or a failing __fspath__ raises.
PyResult<std::optional<FsPath>> to_fs_path(PyObject* obj) {
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
        !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__"))
        return std::optional<FsPath>();
    PyRef name = PyRef::steal(PyOS_FSPath(obj));
    if (!name) return raised();
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name.get(), &encoded)) return raised();
    const PyRef bytes = PyRef::steal(encoded);
    std::string native(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return std::optional<FsPath>(FsPath{std::move(name), std::move(native)});
}

// The OSError subclass that errno `err` maps to, with the file name.
Raised raise_os_error(int err, const FsPath& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.get());
    return raised();
}

// A core input/output error as a plain OSError: its text without the "IO error: " prefix.
Raised raise_plain_os_error(const Error& error) {
    std::string_view text = error.message();
    constexpr std::string_view prefix = "IO error: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return raise_text(PyExc_OSError, text);
}

// How a memory message names a file: the repr of its name, as an OSError shows it.
std::string path_text(const FsPath& path) {
    PyRef repr = PyRef::steal(PyObject_Repr(path.name.get()));
    if (const char* t = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr) return t;
    PyErr_Clear();
    return "a file";
}

std::string stream_text(PyObject* stream) {
    return fmt::format("a file-like object of type {}", type_qualname(stream));
}

// OSError for a path that names something other than a regular file or a seekable device (a
// FIFO, a socket, a terminal): an archive needs a file it can seek in, and opening a FIFO would
// wait for a peer.
Raised raise_not_regular(mode_t mode, const FsPath& path) {
    if (S_ISDIR(mode)) return raise_os_error(EISDIR, path);
    const char* kind = S_ISFIFO(mode)   ? " (a FIFO)"
                       : S_ISSOCK(mode) ? " (a socket)"
                       : S_ISCHR(mode)  ? " (a character device)"
                       : S_ISBLK(mode)  ? " (a block device)"
                                        : "";
    const std::string text = fmt::format("Not a regular file{}", kind);
    PyRef args = PyRef::steal(Py_BuildValue("(isO)", ESPIPE, text.c_str(), path.name.get()));
    if (args) PyErr_SetObject(PyExc_OSError, args.get());
    return raised();
}

// Whether an open file can hold an archive: a regular file, or a device that can seek (a disk;
// /dev/null).  FIFOs, sockets, directories and terminals cannot.
bool seekable_file(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return true;
    return (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && ::lseek(fd, 0, SEEK_CUR) >= 0;
}

// What no open can make seekable: refused before opening.
bool never_seekable(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISDIR(mode); }

int open_retry(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Clears O_NONBLOCK, which served only to open without waiting.
bool set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// As many links as the kernel follows in one path lookup.
constexpr int LINK_HOPS_MAX = 40;

// Where the symbolic link `path` points, as a path from here (a relative target is taken from
// the link's directory); none when `path` is no link (any more).
std::optional<std::string> link_target(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // the link grew since lstat
    }
    const std::size_t slash = path.rfind('/');
    if (!target.starts_with('/') && slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    return target;
}

// Why opening a file to write failed: errno (EINTR when a signal handler raised while the call
// waited for the lock), or with err 0 the mode of a path that cannot hold an archive.
struct OpenFailure {
    int err = 0;
    mode_t mode = 0;
};

// Whether the open file `fd`, locked, is still the one the path names.  A file that had no name
// when it was opened (a memfd, or an unlinked file reached through /proc/self/fd) has none to
// lose: only a link count that fell to 0 since then means it was removed.
bool names_path(int fd, const std::string& path, const struct stat& opened) {
    struct stat now{}, at_path{};
    return ::fstat(fd, &now) == 0 && (now.st_nlink > 0 || opened.st_nlink == 0) &&
           ::stat(path.c_str(), &at_path) == 0 && at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
}

// The file an archive is written to by path, and the undoing of a write that failed: the file
// is cut back to where this write began, or removed when this call created it.
//
// Writers to one file serialise on an exclusive flock(), taken before the end of the file is
// found and held until the file is closed, so archives appended by several threads or
// processes follow each other whole.  Readers take no lock.  The lock belongs to the open file,
// which a process forked meanwhile shares through its copy of the descriptor: so the write lets
// go of it explicitly before closing, and a forked child closes its copies (exit_revoke.hpp).
//
// Every change to the file (creating, writing, cutting back, removing, closing) is made through
// the write's record, so that interpreter exit can take back a write that outlasts its wait
// (util/exit_revoke.hpp).  Once exit has revoked it, the call changes nothing more: what it made
// exit has undone.  Nor does a process forked during the write (a signal handler that forks
// between two blocks) change it, not even to undo it: the write goes on in the parent.
class OutputFile {
    // What this call has made of the file so far, for whoever undoes it: the call or exit.
    // Changed only under the record's lock.
    class Record final : public Revocable {
    public:
        explicit Record(std::string at) : path(std::move(at)) { enlist(); }
        ~Record() { withdraw(); }

        // Removes the file this call created, or cuts it back to where this write began.
        void discard() const {
            if (created)
                ::unlink(path.c_str());
            else
                (void)::ftruncate(fd, start);
        }

        // A file this call created but has not written goes again, unless another writer holds
        // it or has written to it.
        void forget_created() const {
            struct stat st{};
            if (created && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_size == 0 &&
                names_path(fd, path, st))
                ::unlink(path.c_str());
        }

        // False, with errno set, when the close reports an error.  A forked child's copy is only
        // closed: unlocking it would take the lock from the parent, whose write goes on.
        bool close() {
            const int f = std::exchange(fd, -1);
            if (f < 0) return true;
            if (!left_to_parent()) ::flock(f, LOCK_UN);
            return ::close(f) == 0;
        }

        // Makes f() the file's last change and closes it; once exit has revoked the write (and
        // undone it), only closes it.
        template <class F>
        void finish(F&& f) {
            if (!apply([&] {
                    std::forward<F>(f)();
                    close();
                }))
                close();
        }

        std::string path;
        int fd = -1;
        bool created = false;  // by this call, and not since given to another writer
        bool locked = false;   // the file's lock is held and `start` is known
        off_t start = 0;

    private:
        void undo_at_exit() noexcept override {
            if (fd < 0) return;
            if (locked)
                discard();
            else
                forget_created();
        }

        // Closing the child's copy leaves the parent's lock alone; unlocking it would not.
        void forget_in_forked_child() noexcept override {
            if (fd >= 0) ::close(std::exchange(fd, -1));
        }
    };

public:
    // The open, locked file, positioned at its end.  append false: a new file, refused when
    // one exists.  append true: created when missing; an existing path must be a regular file
    // or a seekable device.  A signal that interrupts the wait for the lock runs the handlers
    // through `signals`.
    static std::pair<std::optional<OutputFile>, OpenFailure> open(const std::string& path, bool append,
                                                                   SignalPoll& signals) {
        auto failed = [](int err, mode_t mode = 0) {
            return std::pair<std::optional<OutputFile>, OpenFailure>(std::nullopt, OpenFailure{err, mode});
        };
        // Revoked by exit: the call is cut off and its error never reaches Python.
        constexpr int REVOKED = EINTR;
        // The file the path leads to: the path itself, or the target of a link to nothing.
        std::string at = path;
        int hops = 0;
        for (;;) {
            OutputFile f(at);
            Record& r = *f.record_;
            int err = 0;
            if (!append) {
                if (!f.open_file(O_RDWR | O_CREAT | O_EXCL, true, err)) return failed(REVOKED);
                if (r.fd < 0) return failed(err);
            }
            while (r.fd < 0) {
                if (!f.open_file(O_WRONLY | O_CREAT | O_EXCL, true, err)) return failed(REVOKED);
                if (r.fd >= 0) break;
                if (err != EEXIST) return failed(err);
                // Without O_NONBLOCK a FIFO would wait here for a reader.
                if (!f.open_file(O_WRONLY | O_NONBLOCK, false, err)) return failed(REVOKED);
                if (r.fd >= 0) break;
                // ENXIO: a FIFO without a reader, or a socket.
                struct stat st{};
                if (err == ENXIO && ::stat(at.c_str(), &st) == 0 && never_seekable(st.st_mode))
                    return failed(0, st.st_mode);
                if (err != ENOENT) return failed(err);
                // ENOENT: removed meanwhile, so try again; or a symbolic link to nothing, which
                // O_EXCL never follows: its target is the file to create (as open(path, "ab")
                // creates it), and the one to remove if this write fails.
                if (std::optional<std::string> target = link_target(at)) {
                    if (++hops > LINK_HOPS_MAX) return failed(ELOOP);
                    at = std::move(*target);
                    if (!r.apply([&] { r.path = at; })) return failed(REVOKED);
                }
            }
            struct stat st{};
            if (::fstat(r.fd, &st) != 0) return failed(f.abandon(true));
            if (!seekable_file(r.fd, st)) {
                f.abandon(false);
                return failed(0, st.st_mode);
            }
            if (!set_blocking(r.fd)) return failed(f.abandon(true));
            while (::flock(r.fd, LOCK_EX) != 0) {
                if (errno != EINTR) return failed(f.abandon(true));
                if (!signals.poll_now() || r.left_to_parent()) {
                    f.abandon(true);
                    return failed(EINTR);
                }
            }
            // Removed or replaced while this call waited for the lock: the path names another
            // file now (or none), so start again.
            if (!names_path(r.fd, r.path, st)) {
                f.abandon(false);
                continue;
            }
            const off_t end = ::lseek(r.fd, 0, SEEK_END);
            if (end < 0) return failed(f.abandon(true));
            // Another writer may have filled a file this call created before it got the lock;
            // from then on the file is theirs too and is only cut back, never removed.
            if (!r.apply([&] {
                    r.created = r.created && end == 0;
                    r.start = end;
                    r.locked = true;
                }))
                return failed(REVOKED);
            return {std::move(f), OpenFailure{}};
        }
    }

    OutputFile(OutputFile&& o) noexcept = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;

    ~OutputFile() {
        if (!record_ || record_->fd < 0) return;
        const int saved = errno;
        record_->finish([this] { record_->discard(); });
        errno = saved;
    }

    int fd() const { return record_->fd; }

    // Writes and seeks through the record: refused once exit has revoked the write, and in a
    // forked child, which shares the file's position with its parent.
    class Sink final : public archive::ByteWriter {
    public:
        explicit Sink(OutputFile& file) : file_(archive::FileWriter::from_fd(file.fd())), record_(*file.record_) {}

        Result<std::size_t> write(std::span<const std::byte> src) override {
            Result<std::size_t> out = std::unexpected(refused());
            record_.apply([&] { out = file_.write(src); });
            return out;
        }
        Result<uint64_t> seek(int64_t offset, Whence whence) override {
            Result<uint64_t> out = std::unexpected(refused());
            record_.apply([&] { out = file_.seek(offset, whence); });
            return out;
        }

    private:
        // True of both causes; write_array_impl reports a fork in its own words.
        static Error refused() {
            return Error(ErrorKind::Cancelled,
                         "the write was stopped: interpreter exit took it back, or this process was forked during it");
        }

        archive::FileWriter file_;
        Record& record_;
    };

    // Closes the file; 0, or errno after the archive has been undone.
    int close_checked() {
        Record& r = *record_;
        int err = 0;
        const bool closed = r.apply([&] {
            if (r.close()) return;
            err = errno;
            // Without a descriptor the undoing goes by path.
            if (r.created)
                ::unlink(r.path.c_str());
            else
                (void)::truncate(r.path.c_str(), r.start);
        });
        if (closed) return err;
        r.close();
        return EINTR;
    }

private:
    explicit OutputFile(const std::string& path) : record_(std::make_unique<Record>(path)) {}

    // Opens the record's path with `flags`; false when exit revoked the write first.  On failure
    // the record's fd stays -1 and `err` is errno.
    bool open_file(int flags, bool creates, int& err) {
        Record& r = *record_;
        return r.apply([&] {
            r.fd = open_retry(r.path, flags);
            err = r.fd < 0 ? errno : 0;
            r.created = r.fd >= 0 && creates;
        });
    }

    // Closes a file this call opened but has not written, and returns errno as it was.  Unless
    // `may_remove` is false, a file this call created goes again (Record::forget_created).
    int abandon(bool may_remove) {
        const int err = errno;
        record_->finish([&] {
            if (may_remove) record_->forget_created();
        });
        return err;
    }

    std::unique_ptr<Record> record_;
};

// ---- argument converters ----

// validation: None or "strict" checks everything (true); "minimal" skips the checks whose cost
// grows with the block table.
PyResult<bool> to_strict(PyObject* obj) {
    if (obj == Py_None) return true;
    Str s = VEK_PY_TRY(to_str(obj));
    if (s.text == "strict") return true;
    if (s.text == "minimal") return false;
    return raise(PyExc_ValueError, "invalid validation value: '{}'", s.text);
}

// ---- read_array ----

struct PathRead {
    std::optional<ArrayStorageAny> storage;
    std::optional<Error> error;  // the reader's
    int stat_errno = 0;
    mode_t not_regular = 0;  // the mode of a path that names nothing an archive can be read from
    const char* value_error = nullptr;
};

// Detached from the interpreter: nothing here touches a Python object.
PathRead read_path(const std::string& path, std::optional<uint64_t> offset_arg, std::optional<uint64_t> len_arg,
                   bool mmap, ArrayParams params, bool strict) {
    PathRead out;
    const uint64_t offset = offset_arg.value_or(0);
    struct stat st{};
    const bool stat_ok = ::stat(path.c_str(), &st) == 0;
    const int stat_errno = stat_ok ? 0 : errno;
    if (stat_ok && never_seekable(st.st_mode)) {
        out.not_regular = st.st_mode;
        return out;
    }
    uint64_t len = 0;
    if (!len_arg) {
        if (!stat_ok) {
            out.stat_errno = stat_errno;
            return out;
        }
        const auto size = static_cast<uint64_t>(st.st_size);
        if (size < offset) {
            out.value_error = "offset is out of bounds";
            return out;
        }
        len = size - offset;
    } else {
        len = *len_arg;
        // A regular file's size bounds what a caller's len may claim; the reader reports a file
        // that cannot be opened.
        if (stat_ok && S_ISREG(st.st_mode)) {
            const auto size = static_cast<uint64_t>(st.st_size);
            uint64_t end = 0;
            if (offset > size) {
                out.value_error = "offset is out of bounds";
                return out;
            }
            if (__builtin_add_overflow(offset, len, &end) || end > size) {
                out.value_error = "offset + len is out of bounds";
                return out;
            }
        }
    }
    // Without O_NONBLOCK the open of a FIFO put at the path since the stat would wait for a writer.
    const int fd = open_retry(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        out.error.emplace(Error::io_errno(errno));
        return out;
    }
    const archive::FileHandle file(fd, true);
    if (::fstat(fd, &st) != 0) {
        out.error.emplace(Error::io_errno(errno));
        return out;
    }
    if (!seekable_file(fd, st)) {
        out.not_regular = st.st_mode;
        return out;
    }
    if (!set_blocking(fd)) {
        out.error.emplace(Error::io_errno(errno));
        return out;
    }
    if (mmap) {
        auto r = archive::read_from_fd_mmap(fd, offset, len, std::move(params), strict);
        if (!r)
            out.error.emplace(std::move(r).error());
        else
            out.storage.emplace(ArrayStorageAny::make(std::move(*r).into_storage()));
    } else {
        auto r = archive::read_from_fd_section(fd, offset, len, std::move(params), strict);
        if (!r)
            out.error.emplace(std::move(r).error());
        else
            out.storage.emplace(ArrayStorageAny::make(std::move(*r).into_storage()));
    }
    return out;
}

PyResult<PyRef> read_array_impl(PyObject* source, PyObject* params_obj, std::optional<uint64_t> offset,
                                std::optional<uint64_t> len, bool mmap, bool strict) {
    ArrayParams params = VEK_PY_TRY(resolve_array_params(params_obj));
    std::optional<FsPath> path = VEK_PY_TRY(to_fs_path(source));
    if (path) {
        PathRead r;
        try {
            r = without_gil([&] { return read_path(path->native, offset, len, mmap, std::move(params), strict); });
        } catch (const std::bad_alloc& e) {
            return raise_no_memory_while(e, [&] { return "reading an archive from " + path_text(*path); });
        }
        if (r.stat_errno) return raise_os_error(r.stat_errno, *path);
        if (r.not_regular) return raise_not_regular(r.not_regular, *path);
        if (r.value_error) return raise_text(PyExc_ValueError, r.value_error);
        if (r.error) return raise_error(*r.error);
        return new_array(std::move(*r.storage));
    }

    FileMethods m = VEK_PY_TRY(file_methods(source, "read", false));
    if (offset) return raise(PyExc_ValueError, "offset is not supported for file-like readers");
    if (mmap) return raise(PyExc_ValueError, "mmap=True is not supported for file-like readers");
    PyReader reader(std::move(m.io), std::move(m.seek), std::move(m.tell));
    archive::BufReader buf(reader);
    std::optional<Result<Compact>> read;
    try {
        read.emplace(archive::read_from(buf, len, std::move(params), strict));
    } catch (const std::bad_alloc& e) {
        return raise_no_memory_while(e, [&] { return "reading an archive from " + stream_text(source); });
    }
    Result<Compact>& r = *read;
    if (PyRef escaped = reader.take_escaped()) {
        restore_exception(std::move(escaped));
        return raised();
    }
    if (!r) return raise_error(r.error());
    return new_array(ArrayStorageAny::make(std::move(*r)));
}

constexpr Param READ_PARAMS[] = {
    {"path_or_reader", "typing.Any"},
    {"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"},
    {"offset", "builtins.int | None", ParamKind::KeywordOnly, "None"},
    {"len", "builtins.int | None", ParamKind::KeywordOnly, "None"},
    {"mmap", "builtins.bool", ParamKind::KeywordOnly, "False"},
    {"validation", "typing.Literal['minimal', 'strict'] | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature READ_SIG{"read_array", READ_PARAMS};

PyObject* read_array_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* source = nullptr;
        std::optional<Dict> params;
        std::optional<uint64_t> offset, len;
        bool mmap = false;
        bool strict = true;
        if (!parse_args(READ_SIG, args, nargs, kwnames, source, params, offset, len, mmap,
                        with(strict, to_strict)))
            return nullptr;
        auto r = read_array_impl(source, params ? params->obj : nullptr, offset, len, mmap, strict);
        return r ? r->release() : nullptr;
    });
}

// ---- write_array ----

struct PathWrite {
    enum class Failure { None, Open, NotRegular, CacheLock, Core, Flush, Close } failure = Failure::None;
    int err = 0;
    mode_t mode = 0;
    std::optional<Error> error;
};

// Detached from the interpreter.  Every failure after the open undoes this call's bytes; so does
// a stop (vek::Panic) unwinding through it, and an exception a signal handler raised meanwhile.
PathWrite write_path(const std::string& path, bool append, PyObject* source, const Array<ArrayStorageAny>& input,
                     ArrayParams params, SignalPoll& signals) {
    PathWrite out;
    auto [file, failure] = OutputFile::open(path, append, signals);
    if (!file) {
        out.failure = failure.err != 0 ? PathWrite::Failure::Open : PathWrite::Failure::NotRegular;
        out.err = failure.err;
        out.mode = failure.mode;
        return out;
    }
    std::optional<ContextGuard> ctx = read_ctx(source);
    if (!ctx) {
        out.failure = PathWrite::Failure::CacheLock;
        return out;
    }
    ctx->ctx().cancel = &signals;
    OutputFile::Sink sink(*file);
    archive::BufWriter buf(sink);
    Status st = archive::write_to_with(input, buf, std::move(params), ctx->ctx());
    if (!st) {
        out.failure = PathWrite::Failure::Core;
        out.error.emplace(std::move(st).error());
        return out;
    }
    st = buf.flush();
    if (!st) {
        out.failure = PathWrite::Failure::Flush;
        out.error.emplace(std::move(st).error());
        return out;
    }
    ctx.reset();
    if (const int err = file->close_checked()) {
        out.failure = PathWrite::Failure::Close;
        out.err = err;
    }
    return out;
}

PyStatus write_stream(PyObject* source, PyObject* target, FileMethods m, ArrayParams params) {
    PyWriter writer(std::move(m.io), std::move(m.seek), std::move(m.tell), std::move(m.flush));
    archive::BufWriter buf(writer);
    std::optional<ContextGuard> ctx = read_ctx(source);
    if (!ctx) return raise_cache_lock_failed();
    // The lock stays held, but compressing into a writer written in C runs no bytecode, so
    // nothing else would run the signal handlers.
    SignalPoll signals(false);
    ctx->ctx().cancel = &signals;
    Status st;
    try {
        st = archive::write_to_with(Array<ArrayStorageAny>(array_storage(source)), buf, std::move(params), ctx->ctx());
    } catch (const std::bad_alloc& e) {
        ctx.reset();
        return raise_no_memory_while(
            e, [&] { return fmt::format("writing {} to {}", array_phrase(source), stream_text(target)); });
    }
    bool final_flush = false;
    if (st) {
        final_flush = true;
        st = buf.flush();
    }
    ctx.reset();
    if (PyRef escaped = writer.take_escaped()) {
        restore_exception(std::move(escaped));
        return raised();
    }
    if (signals.raise_pending()) return raised();
    if (!st) return final_flush ? raise_plain_os_error(st.error()) : raise_error(st.error());
    return {};
}

}  // namespace

PyStatus write_array_impl(PyObject* array, PyObject* target, bool append, PyObject* params_obj) {
    ArrayParams leaf_params = VEK_PY_TRY(resolve_array_params(params_obj));
    operand::Operand op = VEK_PY_TRY(operand::Operand::from_any_with_params(array, std::move(leaf_params), false));
    PyRef source = VEK_PY_TRY(std::move(op).into_py_array());

    std::optional<FsPath> path = VEK_PY_TRY(to_fs_path(target));
    std::optional<FileMethods> methods;
    if (!path) methods = VEK_PY_TRY(file_methods(target, "write", true));
    // Python code run by the conversions above may have changed the dictionary: read it again.
    ArrayParams params = VEK_PY_TRY(resolve_array_params(params_obj));

    if (!path) return write_stream(source.get(), target, std::move(*methods), std::move(params));

    const Array<ArrayStorageAny> input(array_storage(source.get()));
    SignalPoll signals(true);
    const uint64_t forks = forks_seen();
    PathWrite w;
    try {
        w = without_gil(
            [&] { return write_path(path->native, append, source.get(), input, std::move(params), signals); });
    } catch (const std::bad_alloc& e) {
        return raise_no_memory_while(
            e, [&] { return fmt::format("writing {} to {}", array_phrase(source.get()), path_text(*path)); });
    }
    if (signals.raise_pending()) return raised();
    // Whatever step refused it, a forked child's copy of the call fails the same way.
    if (forks_seen() != forks)
        return raise(PyExc_RuntimeError,
                     "the write to {} was left to the parent process: this process was forked during it",
                     path_text(*path));
    switch (w.failure) {
        case PathWrite::Failure::None: return {};
        case PathWrite::Failure::Open:
        case PathWrite::Failure::Close: return raise_os_error(w.err, *path);
        case PathWrite::Failure::NotRegular: return raise_not_regular(w.mode, *path);
        case PathWrite::Failure::CacheLock: return raise_cache_lock_failed();
        case PathWrite::Failure::Core: return raise_error(*w.error);
        case PathWrite::Failure::Flush: return raise_plain_os_error(*w.error);
    }
    return {};
}

namespace {

constexpr Param WRITE_PARAMS[] = {
    {"array", "typing.Any"},
    {"path_or_writer", "typing.Any"},
    {"append", "builtins.bool", ParamKind::KeywordOnly, "False"},
    {"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature WRITE_SIG{"write_array", WRITE_PARAMS, nullptr, "None"};

PyObject* write_array_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        PyObject* target = nullptr;
        bool append = false;
        std::optional<Dict> params;
        if (!parse_args(WRITE_SIG, args, nargs, kwnames, array, target, append, params))
            return nullptr;
        if (!write_array_impl(array, target, append, params ? params->obj : nullptr)) return nullptr;
        Py_RETURN_NONE;
    });
}

constexpr Param WRITE_TO_PARAMS[] = {
    {"path_or_writer", "typing.Any"},
    {"append", "builtins.bool", ParamKind::KeywordOnly, "False"},
    {"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature WRITE_TO_SIG{"write_to", WRITE_TO_PARAMS, "Array", "None"};

PyObject* write_to_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* target = nullptr;
        bool append = false;
        std::optional<Dict> params;
        if (!parse_args(WRITE_TO_SIG, args, nargs, kwnames, target, append, params)) return nullptr;
        if (!write_array_impl(self, target, append, params ? params->obj : nullptr)) return nullptr;
        Py_RETURN_NONE;
    });
}

}  // namespace

const Function READ_ARRAY_FUNCTION(
    READ_SIG, read_array_py,
    "Reads one .vek archive as a compact vek.Array.\n"
    "\n"
    "path_or_reader: a path (str, bytes or os.PathLike), or a binary file-like object with\n"
    "read(), seek() and tell(), read from its current position.\n"
    "params: None, or a dict as for vek.compact; only read_size and the codec keys shape the\n"
    "result, since the archive fixes the block shape.\n"
    "offset, len: where the archive lies in the file, in bytes (paths only for offset; default:\n"
    "from offset 0 to the end of the file). Archives appended to one file are read this way.\n"
    "mmap: map the file instead of reading it; blocks are decoded on demand. Paths only; the file\n"
    "must not change while the array lives: as with any memory map, reading a part that has been\n"
    "cut from the file ends the process with SIGBUS.\n"
    "validation: \"strict\" (default) checks every block location; \"minimal\" skips the checks\n"
    "whose cost grows with the number of blocks.\n"
    "\n"
    "The interpreter lock is released for path reads and held for file-like objects.\n"
    "\n"
    "Errors: OSError (FileNotFoundError, ...) when the file cannot be examined or cannot seek\n"
    "(a FIFO, a socket, a directory, a terminal),\n"
    "ValueError for an offset or len beyond the file, TypeError for an object that is neither a\n"
    "path nor a reader, RuntimeError for an invalid archive or a failed read (\"IO error: ...\"),\n"
    "MemoryError naming the size and what it was for when the archive does not fit in memory.\n"
    "\n"
    "    b = vek.read_array(\"field.vek\", mmap=True)\n"
    "    c = vek.read_array(\"both.vek\", offset=n1, len=n2)   # the second of two archives");

const Function WRITE_ARRAY_FUNCTION(
    WRITE_SIG, write_array_py,
    "Writes `array` as one .vek archive; returns None.\n"
    "\n"
    "array: a vek.Array or anything vek.compact takes. A compact array has its compressed\n"
    "blocks copied as they are (params is then ignored); any other array, a lazy chain included,\n"
    "is computed and compressed block by block straight into the file.\n"
    "path_or_writer: a path (str, bytes or os.PathLike), or a binary file-like object with\n"
    "write(), seek() and tell() (and optionally flush()); the archive starts at its position.\n"
    "append: for a path, add the archive at the end of the file (created when missing) instead\n"
    "of refusing an existing file with FileExistsError. Ignored for file-like objects.\n"
    "params: None, or a dict of layout and codec keys as for vek.compact.\n"
    "\n"
    "A write by path that fails, or that Ctrl-C stops (KeyboardInterrupt, between blocks), leaves\n"
    "the file as it was: an appended archive is cut off again and a file the call created is\n"
    "removed. Writers to one path, in threads or processes, take turns (an exclusive flock from\n"
    "finding the end of the file to closing it), so appended archives never mix; readers do not\n"
    "wait. A process forked during a write by path leaves the write to its parent: it neither\n"
    "undoes it nor goes on with it (its copy of the call raises RuntimeError). A path that cannot\n"
    "seek (a FIFO, a socket) is refused with OSError. The interpreter lock is released for path\n"
    "writes and held for file-like objects.\n"
    "\n"
    "    vek.write_array(a, \"field.vek\")\n"
    "    vek.write_array(c, \"field.vek\", append=True)   # a second archive in the same file");

const Function WRITE_TO_METHOD(
    WRITE_TO_SIG, write_to_method,
    "Writes the array as one .vek archive to a path or a binary file-like object; returns None.\n"
    "\n"
    "The same as `vek.write_array(self, path_or_writer, append=append, params=params)`.\n"
    "\n"
    "    buf = io.BytesIO(); a.write_to(buf); buf.seek(0); vek.read_array(buf)");

}  // namespace vek::py
