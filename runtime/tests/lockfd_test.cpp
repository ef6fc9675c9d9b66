// The process's file locks: a second lock of one file in the process is
// refused whatever name reaches the file, closing another descriptor of a
// locked file leaves the lock in place, a forked child holds none of the
// locks, and threads of one process that wait for a file take it in turn.
// test-label: threaded
#include "runtime/lockfd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child_fixture.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether another process takes the file's lock now: 1 it did, 0 refused
// (held here), else an error. A forked child, whose table starts empty.
int other_process_locks(const std::string& path) {
    return run_forked(
        [&] {
            if (lockfd_count() != 0) return 4;
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return 3;
            if (lockfd_lock(fd, false) == 0) return 1;
            return errno == EWOULDBLOCK ? 0 : 5;
        },
        30);
}

struct LockFd : ::testing::Test {
    scratch_dir_s dir;
    std::string file = dir / "locked";
    void SetUp() override {
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
};

}  // namespace

TEST_F(LockFd, SecondLockOfAFileIsRefusedAndItsCloseWaitsForTheRelease) {
    ASSERT_EQ(0, symlink(file.c_str(), (dir / "symlink").c_str()));
    ASSERT_EQ(0, link(file.c_str(), (dir / "hardlink").c_str()));
    ASSERT_EQ(0, symlink(dir.path.c_str(), (dir / "dirlink").c_str()));
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    const std::string names[] = {file, dir / "symlink", dir / "hardlink", dir / "dirlink/locked",
                                 dir.path + "/./sub/../locked"};

    int held = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, lockfd_lock(held, false));
    EXPECT_EQ(1, lockfd_count());
    EXPECT_EQ(0, other_process_locks(file));

    std::vector<int> others;
    EXPECT_FALSE(lockfd_held((dir / "missing").c_str()));
    EXPECT_FALSE(lockfd_held(nullptr));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(lockfd_held(name.c_str()));
        int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(-1, lockfd_lock(fd, false));
        EXPECT_EQ(EWOULDBLOCK, errno);
        EXPECT_EQ(-1, lockfd_lock(fd, false)) << "asked again";
        EXPECT_EQ(0, lockfd_close(fd));
        EXPECT_TRUE(is_open(fd)) << "closed while the file is locked here: the lock would go with it";
        others.push_back(fd);
        EXPECT_EQ(0, other_process_locks(file)) << "the lock went with the refused descriptor";
    }
    // A descriptor that carries no lock is not given up as one.
    int plain = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(0, lockfd_unlock(plain));
    EXPECT_TRUE(is_open(plain));
    EXPECT_EQ(0, lockfd_close(plain));
    EXPECT_TRUE(is_open(plain));
    EXPECT_EQ(1, lockfd_count());
    EXPECT_EQ(0, other_process_locks(file));

    // Given up: the carrier and every descriptor put off are closed.
    EXPECT_EQ(0, lockfd_unlock(held));
    EXPECT_EQ(0, lockfd_count());
    EXPECT_FALSE(lockfd_held(file.c_str()));
    EXPECT_FALSE(is_open(held));
    EXPECT_FALSE(is_open(plain));
    for (int fd : others) EXPECT_FALSE(is_open(fd)) << fd;
    EXPECT_EQ(1, other_process_locks(file));

    // Any of the names takes it now; closes of unlocked files are not put off.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, lockfd_lock(fd, false));
        EXPECT_EQ(0, lockfd_unlock(fd));
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, lockfd_close(fd));
        EXPECT_FALSE(is_open(fd));
    }
    EXPECT_EQ(0, lockfd_unlock(-1));
    EXPECT_EQ(0, lockfd_close(-1));
}

TEST_F(LockFd, ForkedChildHoldsNoneOfTheLocks) {
    int held = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, lockfd_lock(held, false));
    int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, lockfd_close(other));  // put off

    // The child's table is empty and its copies closed; the parent's lock
    // keeps the child out, and the child's numbers are not given up again.
    const int child = run_forked(
        [&] {
            if (lockfd_count() != 0 || lockfd_held(file.c_str())) return 2;
            if (is_open(held) || is_open(other)) return 3;
            if (lockfd_unlock(held) != 0) return 4;
            int a = open(file.c_str(), O_RDWR | O_CLOEXEC), b = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (a < 0 || b < 0) return 5;
            if (lockfd_lock(a, false) == 0 || errno != EWOULDBLOCK) return 6;
            // The parent's number, taken here by another descriptor, is left alone.
            const int same = a == held ? a : b == held ? b : -1;
            if (same >= 0 && (lockfd_unlock(same) != 0 || !is_open(same))) return 7;
            return 0;
        },
        30);
    EXPECT_EQ(0, child);
    EXPECT_EQ(1, lockfd_count());
    EXPECT_TRUE(is_open(other));
    EXPECT_EQ(0, other_process_locks(file)) << "the child's end gave up the parent's lock";

    // A child that lives on takes the file as soon as the parent lets go.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        close(ready[0]);
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        bool refused = fd >= 0 && lockfd_lock(fd, false) != 0 && errno == EWOULDBLOCK;
        if (write(ready[1], refused ? "r" : "x", 1) != 1) _exit(2);
        if (!refused) _exit(3);
        while (lockfd_lock(fd, false) != 0) usleep(1000);
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_EQ('r', c) << "the living child took the lock the parent holds";
    EXPECT_EQ(0, lockfd_unlock(held));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Threads that wait for one file hold it one at a time, each on a
// descriptor of its own, while others close descriptors of the file.
TEST_F(LockFd, ThreadsWaitingForOneFileTakeItInTurn) {
    const int kThreads = 4, kRounds = 200;
    std::atomic<int> inside{0}, overlaps{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0 || lockfd_lock(fd, true) != 0) {
                    failures++;
                    lockfd_close(fd);
                    continue;
                }
                if (inside.fetch_add(1) != 0) overlaps++;
                // Another descriptor of the file, closed while held.
                int peek = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                lockfd_close(peek);
                if (r % 25 == 0 && other_process_locks(file) != 0) failures++;
                inside.fetch_sub(1);
                if (lockfd_unlock(fd) != 0) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, lockfd_count());
}
