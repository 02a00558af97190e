// The log's standard output, seen from the reading end of a pipe by a reader that stops and goes on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The child with standard input, standard output (a pipe of one page) and descriptor 3 in the test's hands.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, report = -1;

    explicit Child(const std::string& scenario) {
        int inPipe[2], outPipe[2], reportPipe[2];
        if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0 || ::pipe(reportPipe) != 0)
            return;
        ::fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, reportPipe[1], 3);
        for (int fd : {inPipe[1], outPipe[0], reportPipe[0]})
            posix_spawn_file_actions_addclose(&actions, fd);
        const std::string program = STANDARD_STREAMS_CHILD;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(scenario.c_str()), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {inPipe[0], outPipe[1], reportPipe[1]})
            ::close(fd);
        in = inPipe[1];
        out = outPipe[0];
        report = reportPipe[0];
    }
    ~Child() {
        for (int fd : {in, out, report})
            if (fd >= 0)
                ::close(fd);
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // One line from descriptor 3, or "" when none comes within `limit`.
    std::string reportLine(std::chrono::seconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.empty() || text.back() != '\n') {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{report, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
                return "";
            char c;
            if (::read(report, &c, 1) != 1)
                return "";
            text += c;
        }
        text.pop_back();
        return text;
    }

    std::string readAll() {
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                return text;
            text.append(buffer, std::size_t(n));
        }
    }

    // The exit status, or -1 when the child has not ended within `limit`.
    int exitStatus(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    bool exited = false;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the output ends in the middle of a line";
    return result;
}

} // namespace

// 2 MB of lines and 200 real-time lines while nobody reads: the child gets through them all at once; what did
// not fit is counted in one line that comes once the reader reads again, between the lines kept and those
// logged after; every line kept is whole and in order, and exit() writes what was still queued.
TEST(StandardStreams, AStoppedReaderCostsDroppedCountedLinesNotABlockedCaller) {
    Child child("stall");
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.reportLine(std::chrono::seconds(30)), "logged") << "logging blocked on the full pipe";
    ASSERT_EQ(::write(child.in, "g", 1), 1);
    const auto out = lines(child.readAll());
    EXPECT_EQ(child.exitStatus(std::chrono::seconds(20)), 0);

    const std::regex line(R"(line (\d{5}) x{88})"), rt(R"(rt (\d{3}))"), after(R"(after (\d))"), last(R"(last (\d))"),
        note(R"(log: dropped (\d+) message\(s\) while standard output was not read)");
    int keptLines = 0, keptRealtime = 0, previousRealtime = -1, afterLines = 0, lastLines = 0, notes = 0;
    long dropped = 0;
    std::size_t lastOfBefore = 0, noteAt = 0, firstAfter = out.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::smatch m;
        const std::string& l = out[i];
        if (std::regex_match(l, m, line)) {
            ASSERT_EQ(std::stoi(m[1]), keptLines) << "lines kept are the first ones, in order";
            ++keptLines;
            lastOfBefore = i;
        } else if (std::regex_match(l, m, rt)) {
            ASSERT_GE(std::stoi(m[1]), previousRealtime + 1) << "real-time lines in order";
            previousRealtime = std::stoi(m[1]);
            ++keptRealtime;
            lastOfBefore = i;
        } else if (std::regex_match(l, m, note)) {
            ++notes;
            dropped += std::stol(m[1]);
            noteAt = i;
        } else if (std::regex_match(l, m, after)) {
            ASSERT_EQ(std::stoi(m[1]), afterLines++);
            firstAfter = std::min(firstAfter, i);
        } else if (std::regex_match(l, m, last)) {
            ASSERT_EQ(std::stoi(m[1]), lastLines++);
        } else {
            FAIL() << "not a line of the child's: " << l.substr(0, 200);
        }
    }
    EXPECT_GT(keptLines, 1000);
    EXPECT_LT(keptLines, 20000) << "the queue is bounded";
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(dropped, (20000 - keptLines) + (200 - keptRealtime));
    EXPECT_GT(noteAt, lastOfBefore);
    EXPECT_LT(noteAt, firstAfter);
    EXPECT_EQ(afterLines, 10);
    EXPECT_EQ(lastLines, 10) << "exit() writes the lines still queued";
}

// exit() waits for what is queued, but not for ever: a reader that never reads does not keep the process alive.
TEST(StandardStreams, ExitWithAReaderThatNeverReadsEndsWithinItsBound) {
    Child child("never-read");
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.exitStatus(std::chrono::seconds(30)), 0);
}

// The real-time path neither allocates (while queueing or while its slots are full) nor loses count.
TEST(StandardStreams, TheRealTimePathAllocatesNothing) {
    Child child("realtime-allocations");
    ASSERT_GT(child.pid, 0);
    std::thread reader([&] { child.readAll(); });
    const std::string report = child.reportLine(std::chrono::seconds(30));
    reader.join();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report, m, std::regex(R"(allocations (\d+) queued (\d+))"))) << report;
    EXPECT_EQ(m[1], "0");
    EXPECT_GE(std::stoi(m[2]), 64);
    EXPECT_EQ(child.exitStatus(std::chrono::seconds(20)), 0);
}
