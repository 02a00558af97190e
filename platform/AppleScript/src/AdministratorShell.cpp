#include "AdministratorShell.h"

#include <Foundation/Locks.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asx {

namespace {

ns::Lock answerMutex;
std::optional<bool> answerOverride OVREL_GUARDED_BY(answerMutex);

void journal(const std::string& line) {
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

// Removes one line break at most: "a\n\n" becomes "a\n".
std::string chomp(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Owns both ends of a pipe. Closing sets the end to -1, so closing early and again in the
// destructor is harmless, and each early return releases what was opened.
struct Pipe {
    int read = -1, write = -1;
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    bool open() {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the original descriptors; the copies dup2
        // makes for its standard streams stay open.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

} // namespace

bool answerAdministratorPrompt() {
    std::optional<bool> allow;
    {
        ns::LockGuard lock(answerMutex);
        allow = answerOverride;
    }
    if (!allow) {
        const char* configured = std::getenv("OVREL_SIM_ADMIN_PROMPT");
        allow = !(configured && std::strcmp(configured, "deny") == 0);
    }
    journal(std::string("appleScript administrator prompt ") + (*allow ? "allowed" : "denied"));
    return *allow;
}

void setAdministratorPromptAnswer(std::optional<bool> allow) {
    ns::LockGuard lock(answerMutex);
    answerOverride = allow;
}

ProgramResult runProgram(const std::vector<std::string>& argv) {
    ProgramResult result;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        result.exitStatus = 127;
        result.errorOutput = "sh: " + (argv.empty() ? std::string() : argv[0]) + ": command not found";
        return result;
    }
    Pipe out, err;
    if (!out.open() || !err.open()) {
        result.exitStatus = 126;
        result.errorOutput = std::string("sh: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated array. The pointers refer to argv's own strings, which
    // outlive the call.
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    out.closeWrite();
    err.closeWrite();
    if (spawned != 0) {
        result.exitStatus = spawned == ENOENT ? 127 : 126;
        result.errorOutput = "sh: " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    // Both streams at once, so that a program filling one pipe does not stall on it.
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errorOutput};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Reaps the child, so that no zombie is left; a wait interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    result.output = chomp(std::move(result.output));
    result.errorOutput = chomp(std::move(result.errorOutput));
    return result;
}

} // namespace asx
