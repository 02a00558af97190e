#pragma once
// A lowered file-size limit for tests of full disks and failed writes.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

namespace testsupport {

// While it lives, this process's files may grow only to the limit set: with SIGXFSZ ignored, a write beyond it
// fails with EFBIG instead of killing the process (a write that crosses it is cut short first). The limit and
// the signal's handling as they were come back when it ends.
class FileSizeLimit {
public:
    // SIGXFSZ ignored, no limit yet.
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    explicit FileSizeLimit(rlim_t bytes) : FileSizeLimit() { EXPECT_TRUE(set(bytes)); }
    ~FileSizeLimit() {
        lift();
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be lowered.
    bool set(rlim_t bytes) {
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit as it was; SIGXFSZ stays ignored until the end.
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

} // namespace testsupport
