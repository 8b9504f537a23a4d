#include "platform/flush_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/filling_medium.h"

namespace bcx {
namespace {

// Writes `bytes` varied bytes to a new file `name` in the folder open as `dir_fd`: the open file.
int write_new_file(int dir_fd, const std::string& name, uint64_t bytes) {
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<char> piece(1 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t done = 0; fd >= 0 && done < bytes; done += piece.size())
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) ADD_FAILURE() << "write";
    return fd;
}

// A wait while writing heard that the medium failed to store a file, and the medium works again by
// the flush: the failed syncfs is all that is left of the error, and it fails the whole group, as
// nothing tells whose bytes were lost.
TEST(FlushFiles, ASyncfsFailureNoFileExplainsFailsTheGroup) {
    testing::FillingMedium medium("32m");
    if (!medium.ready()) GTEST_SKIP() << "no ext4 over a small tmpfs could be made, attached and mounted";
    const int dir_fd = ::open(medium.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const auto room = medium.free_bytes();
    ASSERT_TRUE(room.has_value());
    const int lost = write_new_file(dir_fd, "lost.bin", *room + (uint64_t{8} << 20));
    ASSERT_GE(lost, 0);
    const int told = wait_for_write_back(lost, 0, 0);
    EXPECT_TRUE(told == EIO || told == ENOSPC) << told;
    EXPECT_EQ(wait_for_write_back(lost, 0, 0), 0) << "the system tells a failure once";
    ASSERT_TRUE(medium.make_room());
    const int stored = write_new_file(dir_fd, "stored.bin", uint64_t{1} << 20);
    ASSERT_GE(stored, 0);

    const std::vector<int> fds = {lost, stored};
    const FlushOutcome outcome = flush_files(dir_fd, fds);
    EXPECT_EQ(outcome.file_errors, (std::vector<int>{told, told}));
    ::close(stored);
    ::close(lost);
    ::close(dir_fd);
}

// Another program's write-back fails on the medium (its fsync alone is told), it removes its file,
// and the medium works again. The error taken through the folder's descriptor before the group is
// written fails nothing; one met after it still fails the whole group, whose files all stored their
// bytes, so the outcome says the file system's sync alone failed them. One file's own error does not
// explain it away for the others: the failed block may hold their inodes.
TEST(FlushFiles, OnlyAnErrorMetAfterTheEarlierOneWasTakenFailsTheGroup) {
    struct Case {
        const char* what;
        bool error_before_taken;
        int first_files_own_error;  // what an earlier wait on the first file met
    };
    const Case cases[] = {{"the error came before it was taken", true, 0},
                          {"the error came after", false, 0},
                          {"the error came after, and the first file met one of its own", false, ENOSPC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FillingMedium medium("32m");
        if (!medium.ready()) GTEST_SKIP() << "no ext4 over a small tmpfs could be made, attached and mounted";
        const int dir_fd = ::open(medium.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        const auto other_write_back_fails = [&] {
            const auto room = medium.free_bytes();
            ASSERT_TRUE(room.has_value());
            const int other = write_new_file(dir_fd, "other.bin", *room + (uint64_t{8} << 20));
            ASSERT_GE(other, 0);
            EXPECT_NE(::fsync(other), 0);
            ::close(other);
            ASSERT_EQ(::unlinkat(dir_fd, "other.bin", 0), 0);
            ASSERT_TRUE(medium.make_room());
        };
        if (c.error_before_taken) other_write_back_fails();
        const int taken = take_earlier_write_back_error(dir_fd);
        if (!c.error_before_taken) other_write_back_fails();
        std::vector<int> fds;
        for (const char* name : {"a.bin", "b.bin"}) fds.push_back(write_new_file(dir_fd, name, uint64_t{1} << 20));
        ASSERT_GE(fds[0], 0);
        ASSERT_GE(fds[1], 0);

        const std::vector<int> earlier = {c.first_files_own_error, 0};
        const FlushOutcome outcome = flush_files(dir_fd, fds, earlier);
        if (c.error_before_taken) {
            EXPECT_TRUE(taken == EIO || taken == ENOSPC) << taken;
            EXPECT_EQ(outcome.file_errors, (std::vector<int>{0, 0}));
            EXPECT_EQ(outcome.failed_by_file_system, (std::vector<bool>{false, false}));
            EXPECT_EQ(outcome.file_system_error, 0);
        } else {
            EXPECT_EQ(taken, 0);
            EXPECT_TRUE(outcome.file_system_error == EIO || outcome.file_system_error == ENOSPC)
                << outcome.file_system_error;
            const int first = c.first_files_own_error ? c.first_files_own_error : outcome.file_system_error;
            EXPECT_EQ(outcome.file_errors, (std::vector<int>{first, outcome.file_system_error}));
            EXPECT_EQ(outcome.failed_by_file_system, (std::vector<bool>{c.first_files_own_error == 0, true}));
        }
        EXPECT_EQ(outcome.folder_error, 0);
        for (const int fd : fds) ::close(fd);
        ::close(dir_fd);
    }
}

}  // namespace
}  // namespace bcx
