// A path write whose close fails (EIO, as NFS reports data it could not store) has not written its
// file: the call raises OSError and leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "embed.hpp"

using namespace vek::py;
using namespace vek::py::testing;

namespace {

// While armed, the close of a descriptor of this file closes it and reports EIO, once.
std::atomic<bool> g_fail_close{false};
// The path the failing close looks for; it is compared with the exact text that /proc/self/fd
// reports, which is why the Python setup resolves the temp dir with realpath.
std::string g_fail_path;

// True when fd's /proc/self/fd link is exactly path; readlink does not NUL-terminate, so n bounds
// the string, and a failed readlink (-1) or an empty link gives false.
bool names(int fd, const std::string& path) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, sizeof link);
    return n > 0 && std::string(link, static_cast<std::size_t>(n)) == path;
}

}  // namespace

// Replaces the C library's close for the whole test binary, so closes made by Python and by the
// writer pass through here; it reaches the kernel by raw syscall so that it does not call itself.
extern "C" int close(int fd) {
    // The load keeps readlink off the path while disarmed; the exchange lets only one caller flip
    // the flag from true to false, so the failure fires exactly once even if two closes race.
    if (g_fail_close.load() && names(fd, g_fail_path) && g_fail_close.exchange(false)) {
        ::syscall(SYS_close, fd);
        // The descriptor has already been released by the syscall above; only the reported result
        // is the failure.
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_close, fd));
}

namespace {

// Returns the UTF-8 of a Python str, or "<not a str>" for a null ref or a non-str, so a failed
// eval shows up in the assertion message.
std::string text(PyRef obj) {
    const char* s = obj ? PyUnicode_AsUTF8(obj.get()) : nullptr;
    return s ? s : "<not a str>";
}

TEST(PathWrite, AFailedCloseRaisesAndLeavesTheFileAsItWas) {
    exec(R"(
import os, tempfile, vek
_dir = os.path.realpath(tempfile.mkdtemp())
_earlier = os.path.join(_dir, "earlier.vek")
vek.write_array(np.arange(10.0), _earlier)
with open(_earlier, "rb") as f:
    _earlier_bytes = f.read()

def _write(path, append):
    try:
        vek.write_array(np.arange(1000.0), path, append=append)
        return "returned"
    except OSError as e:
        return f"{type(e).__name__} {e.errno} {e.filename == path}"
)");
    const std::string dir = text(eval("_dir"));
    // Two modes: a new file that must not exist afterwards, and an append to a copy of earlier.vek
    // that must stay byte-identical.
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "new file");
        const std::string path = dir + (append ? "/appended.vek" : "/new.vek");
        // This copy is closed through the same path, so it must happen before arming; otherwise it
        // would consume the one failure.
        if (append) exec(fmt::format("with open('{}', 'wb') as f: f.write(_earlier_bytes)", path));
        g_fail_path = path;
        g_fail_close.store(true);
        const std::string outcome = text(eval(fmt::format("_write('{}', {})", path, append ? "True" : "False")));
        // A flag still true means the hook never fired; the exchange also disarms it, so later
        // closes in the test are not affected.
        const bool closed_for_real = !g_fail_close.exchange(false);
        ASSERT_TRUE(closed_for_real) << "the write never closed its file";
        // Expects the OSError to carry errno EIO and a filename equal to the path passed in.
        EXPECT_EQ(outcome, fmt::format("OSError {} True", EIO));
        if (append) {
            EXPECT_EQ(text(eval(fmt::format("repr(open('{}', 'rb').read() == _earlier_bytes)", path))), "True");
        } else {
            struct stat st{};
            EXPECT_NE(::stat(path.c_str(), &st), 0) << "the file the write created is left";
        }
    }
    // Removes the temp dir with both test files and earlier.vek.
    exec("import shutil; shutil.rmtree(_dir)");
}

}  // namespace
