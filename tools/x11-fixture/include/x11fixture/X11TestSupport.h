/*
 * Runs child processes for tests and talks to them over pipes, one text line at a time. The server
 * object reads its display number from a pipe and publishes it in DISPLAY; fixtures started later
 * inherit that through the environment. A server must therefore be built before its fixtures and
 * outlive them. DISPLAY is shared by the whole process, so nested servers have to be destroyed in
 * reverse order. Startup failures are reported by exceptions.
 */
#pragma once
// Test support for code that talks to X: an Xvfb of the test's own (a free display number chosen by the
// server itself through -displayfd) and fixture processes driven over their stdin.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace x11test {

namespace detail {

// Looks argv[0] up in PATH, so argv must not be empty. A negative descriptor leaves that stream
// inherited. The caller owns the returned pid and has to reap it, which stop does.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd,
                   int stdoutFd, bool quiet = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Names are compared up to and including the equals sign, so an extra DISPLAY=:5 replaces
        // DISPLAY=:0 but leaves DISPLAYX=1 alone.
        for (const auto& x : extraEnv)
            if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1))
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of argv and env, so neither may change before the spawn
    // call.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Reads one line from fd, waiting at most timeout.
inline std::optional<std::string> readLine(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    // Fixed once, so output trickling in without a newline cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the descriptor is read. If "42\nready\n" arrives in one
        // read, this call returns 42 and the next returns ready without reading, so a descriptor
        // must keep the same buffer between calls.
        auto eol = buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file or an error gives no line; an unfinished one stays in the buffer.
        if (n <= 0)
            return std::nullopt;
        buffer.append(buf, size_t(n));
    }
}

// Sets the caller's pid to -1, so a second call does nothing. The guard matters because kill with
// 0 or -1 would signal a whole group of processes.
inline void stop(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // Allows about 2 seconds (100 waits of 20 ms) for a normal exit, reaping the child as soon as
    // it ends.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(20 * 1000);
    }
    // SIGKILL cannot be caught, so the blocking wait that follows can be relied on to end.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace detail

// An Xvfb (black root) on a display number of its own choosing; DISPLAY is set to it for the life of the
// object.
class XvfbServer {
public:
    // screens: e.g. {"1280x800x24", "800x600x24"}
    explicit XvfbServer(std::vector<std::string> screens = {"1280x720x24"}) {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        // Only the read end is closed on exec. The write end must stay inheritable, since Xvfb is
        // given its number as an argument.
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                         "-ac",  "-br"};
        for (size_t i = 0; i < screens.size(); ++i) {
            argv.push_back("-screen");
            argv.push_back(std::to_string(i));
            argv.push_back(screens[i]);
        }
        pid_ = detail::spawn(argv, {}, -1, -1, true); // its probing of display numbers is noisy
        // With the parent's copy closed, an Xvfb that dies early gives end of file at once instead
        // of using up the 30 seconds.
        close(fds[1]);
        std::string buffer;
        auto line = detail::readLine(fds[0], buffer, std::chrono::seconds(30));
        close(fds[0]);
        if (!line || line->empty()) {
            // The destructor does not run when a constructor throws, so the child is stopped here.
            detail::stop(pid_);
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + *line;
        if (const char* old = std::getenv("DISPLAY"))
            previous_ = old;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XvfbServer() {
        detail::stop(pid_);
        if (previous_)
            setenv("DISPLAY", previous_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    // Empty when DISPLAY was unset, in which case the destructor unsets it again.
    std::optional<std::string> previous_;
};

// One ovrel-x11-fixture process; its window lives as long as the object.
class Fixture {
public:
    explicit Fixture(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        // The child must not inherit the parent's ends: holding the write end of its own stdin, it
        // would never see end of file there.
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        args.insert(args.begin(), OVREL_X11_FIXTURE_PATH);
        pid_ = detail::spawn(args, {}, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        // The fixture first prints its window id, then ready; both lines must arrive before the
        // object is usable.
        auto id = detail::readLine(fromChild_, buffer_, std::chrono::seconds(30));
        auto ready = detail::readLine(fromChild_, buffer_, std::chrono::seconds(30));
        if (!id || !ready || *ready != "ready")
            throw std::runtime_error("fixture did not start");
        window_ = std::stoul(*id);
    }
    ~Fixture() {
        // Closing its stdin first gives the child end of file before SIGTERM. Its output pipe
        // stays open until it has gone, so late writes do not meet a closed pipe.
        if (toChild_ >= 0)
            close(toChild_);
        detail::stop(pid_);
        if (fromChild_ >= 0)
            close(fromChild_);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    unsigned long window() const { return window_; }
    pid_t pid() const { return pid_; }

    // Sends one command and waits until the X server has processed it.
    void command(const std::string& line) {
        std::string text = line + "\n";
        if (write(toChild_, text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("fixture gone");
        // Each command takes exactly one reply line, which keeps commands and answers in step.
        auto reply = detail::readLine(fromChild_, buffer_, std::chrono::seconds(30));
        if (!reply || *reply != "ok")
            throw std::runtime_error("fixture did not answer " + line);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Bytes received beyond the last returned line, kept for the next read from fromChild_.
    std::string buffer_;
    unsigned long window_ = 0;
};

} // namespace x11test
