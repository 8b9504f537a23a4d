/*
 * Tests the file-backed device against temporary files and special paths. It covers reads of a
 * plain file and the short-read error for reads that end past the data. It also covers concurrent
 * reads from several threads, and how open failures and unscannable file kinds read to the user.
 * The permission test takes a different route under root, because root ignores permission bits.
 */
#include "disk/file_device.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "disk/test_temp_file.h"

namespace bcx {
namespace {

using testing::pattern_bytes;
using testing::TempFile;

// Copies `len` bytes from `off`, the expected content of a read at that offset; the caller keeps
// off+len within v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t off, size_t len) {
    return {v.begin() + static_cast<std::ptrdiff_t>(off), v.begin() + static_cast<std::ptrdiff_t>(off + len)};
}

TEST(FileDevice, ReadsAPlainFile) {
    const auto bytes = pattern_bytes(10000);
    TempFile file(bytes);
    auto dev = open_file_device(file.path());
    ASSERT_TRUE(dev.ok()) << core_error_display(dev.error());
    // A regular file's size comes from fstat; its sector size stays at the 512 default because no
    // ioctl is asked.
    EXPECT_EQ((*dev)->size_bytes(), 10000u);
    EXPECT_EQ((*dev)->logical_sector_size(), 512u);
    EXPECT_FALSE((*dev)->is_raw_device());
    EXPECT_EQ((*dev)->path(), file.path());

    std::vector<uint8_t> buf(100);
    ASSERT_TRUE((*dev)->read_exact(5000, buf).ok());
    EXPECT_EQ(buf, slice(bytes, 5000, 100));
    std::vector<uint8_t> tail(10);
    // A read that ends exactly at the last byte succeeds.
    ASSERT_TRUE((*dev)->read_exact(9990, tail).ok());
    EXPECT_EQ(tail, slice(bytes, 9990, 10));
    // An empty read at the end succeeds: the offset passes the range check and the pread loop
    // never runs.
    EXPECT_TRUE((*dev)->read_exact(10000, std::span<uint8_t>()).ok());
}

TEST(FileDevice, ReadsEndingPastTheDataFailAsShortReads) {
    TempFile file(pattern_bytes(10000));
    auto dev = open_file_device(file.path());
    ASSERT_TRUE(dev.ok());
    struct Case {
        const char* name;
        uint64_t offset;
        size_t len;
    };
    // Each case fails with the same error by a different route. The first gets 10 bytes and then a
    // zero-length pread; the next two get zero at once. At least the last two exceed the largest
    // off_t and are refused before pread is called.
    const Case cases[] = {
        {"runs past the end", 9990, 20},
        {"starts at the end", 10000, 1},
        {"far beyond the end", uint64_t{1} << 40, 16},
        {"beyond the largest file offset", uint64_t{1} << 63, 16},
        {"top of the address space", ~uint64_t{0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(c.len);
        auto r = (*dev)->read_exact(c.offset, buf);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(core_error_display(r.error()), "I/O error: failed to fill whole buffer");
    }
}

TEST(FileDevice, ThreadsReadWithoutDisturbingEachOther) {
    const auto bytes = pattern_bytes(1 << 16);
    TempFile file(bytes);
    auto dev = open_file_device(file.path());
    ASSERT_TRUE(dev.ok());
    std::shared_ptr<const FileDevice> shared = *dev;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(300);
            for (int i = 0; i < 200; ++i) {
                // Offsets stay below 65536 - 300, so every 300-byte read fits; for example t=3,
                // i=199 gives (23757 + 65869) % 65236 = 24390.
                uint64_t off = static_cast<uint64_t>((t * 7919 + i * 331) % ((1 << 16) - 300));
                // pread carries its own offset, so one thread's read cannot move another thread's
                // file position.
                if (!shared->read_exact(off, buf).ok() || buf != slice(bytes, off, buf.size())) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FileDevice, OpenFailuresReadAsTheUserSeesThem) {
    struct Case {
        const char* name;
        int code;
        const char* expected;
    };
    const Case cases[] = {
        {"permission denied", EACCES, "Root privileges are required to read the selected volume"},
        {"operation not permitted", EPERM, "Root privileges are required to read the selected volume"},
        {"missing", ENOENT, "I/O error: No such file or directory (os error 2)"},
        {"busy", EBUSY, "I/O error: Device or resource busy (os error 16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EACCES and EPERM both become the request for root; other codes keep the system's message
        // and number.
        EXPECT_EQ(core_error_display(open_error_from_errno(c.code)), c.expected);
    }

    auto missing = open_file_device("/nonexistent/bcx/disk.img");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(core_error_display(missing.error()), "I/O error: No such file or directory (os error 2)");
}

TEST(FileDevice, RefusesFilesWithoutFixedBytes) {
    // A directory opens read-only without error; fstat then reveals it, and the device is refused
    // with EISDIR.
    auto dir = open_file_device("/");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(core_error_display(dir.error()), "I/O error: Is a directory (os error 21)");

    // Opening a FIFO for reading would wait for a writer; it must be refused at once instead.
    std::string fifo = ::testing::TempDir() + "bcx-disk-fifo-" + std::to_string(::getpid());
    // The pid in the name keeps parallel test processes from using the same FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without a writer; fstat then refuses the FIFO with ENODEV.
    // The FIFO is unlinked before any assertion can end the test.
    auto r = open_file_device(fifo);
    ::unlink(fifo.c_str());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_display(r.error()), "I/O error: No such device (os error 19)");
}

TEST(FileDevice, UnreadableFileAsksForRoot) {
    TempFile file(pattern_bytes(512));
    ASSERT_EQ(::chmod(file.path().c_str(), 0600), 0);
    // Root bypasses permission bits, so only an unprivileged process sees mode 0000 refused with
    // EACCES.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(file.path().c_str(), 0000), 0);
        auto r = open_file_device(file.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CoreErrorKind::AdminRequired);
        return;
    }
    // As root, try from a child that has dropped to an unprivileged user.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user to switch to";
    // The drop happens in a child process, so the test process keeps root.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because once setuid has dropped root the process can no
        // longer change it.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        // The child reports through its exit code and leaves with _exit, so no destructors or test
        // framework code run in it.
        auto r = open_file_device(file.path());
        ::_exit(!r.ok() && r.error().kind == CoreErrorKind::AdminRequired ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open was not refused as AdminRequired; 2: could not drop privileges";
}

}  // namespace
}  // namespace bcx
