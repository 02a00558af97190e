// The real `recorder` started with the arguments a UI (or a user) may give: the usage paths, the start-up
// failures and what the process leaves behind.
#include <TestSupport/ChildProcess.h>
#include <TestSupport/Files.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the comparison with the program's output byte for byte. A file that cannot be
// opened gives an empty string, which shows up as a mismatch in the usage test.
std::string goldenUsage() {
    std::ifstream in(USAGE_GOLDEN, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each run gets its own temporary directory, so what the program leaves behind is visible.
class StartupTest : public ::testing::Test {
protected:
    // TMPDIR is changed in the test process itself, because a child started with environ takes it
    // over from there. It has to be set before the first run.
    void SetUp() override {
        tmp = testsupport::tempDir("recorder-startup");
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        fs::remove_all(tmp);
    }
    ChildResult run(const std::vector<std::string>& args) { return runChild(RECORDER_PATH, args); }
    std::size_t leftBehind() const { return std::distance(fs::directory_iterator(tmp), fs::directory_iterator()); }

    fs::path tmp;
};

// A free port on which nothing listens.
int closedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the value-initialisation, which asks bind for a free port; getsockname
    // then tells which one was given. Without a call to listen, a connection to it is refused.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// The port goes in without quotes, so callers can pass numbers such as -1 or 1234.0 as written.
// The fixed secret doubles as a marker that the tests search for in the output.
std::string daemonStart(const std::string& port) {
    return R"({"type":"daemon-start","payload":{"daemonOptions":{"port":)" + port + R"(,"secret":"s3cr3t"}}})";
}

TEST_F(StartupTest, EveryUsagePathPrintsTheUsageTextExitsZeroAndLeavesNoFolder) {
    // The cases go from no argument, through text that is not JSON, to messages with a part
    // missing or of the wrong type, such as a port in quotes or 8080.5. The last one puts a valid
    // start message second: the first argument decides.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"help"},
        {"--help"},
        {"Help"},
        {"-h"},
        {"not json"},
        {"[]"},
        {"null"},
        {"\"str\""},
        {R"({"type":"recorder-start"})"},
        {"{}"},
        {R"({"payload":{}})"},
        {R"({"type":"daemon-start"})"},
        {R"({"type":"daemon-start","payload":{}})"},
        {R"({"type":"daemon-start","payload":{"daemonOptions":{"port":8080}}})"},
        {R"({"type":"daemon-start","payload":{"daemonOptions":{"port":"8080","secret":"s"}}})"},
        {R"({"type":"daemon-start","payload":{"daemonOptions":{"port":8080.5,"secret":"s"}}})"},
        {"--help", daemonStart("8080")},
    };
    const std::string usage = goldenUsage();
    for (const auto& args : cases) {
        const std::string what = args.empty() ? "(none)" : args[0];
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        const auto at = r.out.find(" : usage(): ");
        // Has to stop here on a miss: npos plus the 12 characters of the marker wraps round to 11,
        // and substr would compare an arbitrary tail. On a hit the rest must equal the usage text,
        // so nothing may be printed after it.
        ASSERT_NE(at, std::string::npos) << what << "\n" << r.out;
        EXPECT_EQ(r.out.substr(at + std::string(" : usage(): ").size()), usage) << what;
        EXPECT_EQ(r.out.find("SocketManager"), std::string::npos) << what;
        EXPECT_EQ(leftBehind(), 0u) << what;
    }
}

TEST_F(StartupTest, StartUpRepairsAndPreparesTheFolderInOrderBeforeReadingTheArgument) {
    const auto r = run({"help"});
    const auto lines = testsupport::splitLines(r.out);
    const std::vector<std::string> expected = {
        " : recorder: START InternalAudio.preflightCleanup",
        " : recorder: FINISH InternalAudio.preflightCleanup",
        " : setup(): action: WindowManagerSetup, status: attempt",
        " : setup(): action: WindowManagerSetup, status: success",
        " : usage(): Ovrel Recorder Usage:",
    };
    // Moves on only when a line ends with the text now awaited, so other lines may stand between.
    // Order still counts: with the first two swapped, FINISH is passed over, START raises next to
    // 1, and it stays there instead of reaching 5.
    std::size_t next = 0;
    for (const auto& line : lines)
        if (next < expected.size() && line.ends_with(expected[next]))
            ++next;
    EXPECT_EQ(next, expected.size()) << r.out;
}

TEST_F(StartupTest, APortOutsideTheTcpRangeFailsWithOneLineOnStandardError) {
    // 0 and 65536 lie just outside 1 to 65535; the last value is the smallest signed 64-bit
    // integer, so it must fail on the range and not as a malformed number.
    for (const char* port : {"0", "-1", "65536", "70000", "-9223372036854775808"}) {
        const auto r = run({daemonStart(port)});
        EXPECT_NE(r.status, 0) << port;
        EXPECT_EQ(testsupport::splitLines(r.err).size(), 1u) << port << "\n" << r.err;
        EXPECT_EQ(r.out.find("usage()"), std::string::npos) << port;
        EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << port;
        EXPECT_EQ(leftBehind(), 0u) << port;
    }
}

TEST_F(StartupTest, AThumbnailsFolderThatCannotBeMadeFailsWithOneLineOnStandardError) {
    // A regular file takes the place of the temporary directory, so no folder can be created below
    // it.
    const fs::path notAFolder = tmp / "file";
    std::ofstream(notAFolder) << "x";
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    const auto r = run({daemonStart("8080")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 3); // not the control channel's failure
    EXPECT_EQ(testsupport::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.out.find("action: WindowManagerSetup, status: failure, error: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SocketManager"), std::string::npos);
}

// Served while nothing listens: the process keeps running with SIGPIPE ignored, and each of the four shutdown
// signals ends it with status 0 and without its thumbnails folder. The port written as 1234.0 is an integer.
TEST_F(StartupTest, ADaemonWithoutPeerIgnoresSigpipeAndEachShutdownSignalEndsItCleanly) {
    for (int shutdownSignal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(shutdownSignal);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string arg = daemonStart(std::to_string(closedPort()) + ".0");
        // The extra argument after the message must not disturb the start. posix_spawn wants
        // pointers to non-const char, hence the casts.
        char* argv[] = {const_cast<char*>(RECORDER_PATH), const_cast<char*>(arg.c_str()), const_cast<char*>("extra"),
                        nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, RECORDER_PATH, &actions, nullptr, argv, environ), 0);
        // After this the parent closes its copy of the write end; while that stayed open, the
        // reads below would never see end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find("setting up SocketManager with url ws://127.0.0.1:") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            // A read may end in the middle of a line, so the pieces are collected and the whole
            // text is searched. End of file or an error leaves the loop, and the assertion after
            // it prints what did arrive.
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, std::size_t(n));
        }
        ASSERT_NE(text.find("setting up SocketManager"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        EXPECT_EQ(text.find("usage()"), std::string::npos) << text;
        EXPECT_EQ(leftBehind(), 1u);

        // /proc gives the masks of ignored and caught signals; bit n-1 is signal n. SIGQUIT, armed last, is
        // caught once all four are, and only then may a shutdown signal be sent.
        const auto signalMask = [pid](const std::string& field) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with(field + ":"))
                    return std::stoull(line.substr(field.size() + 1), nullptr, 16);
            return 0ull;
        };
        bool armed = false;
        for (int i = 0; i < 2000 && !armed; ++i) {
            // SIGQUIT is 3, so its bit is 2 and its mask value 4. At most 2000 rounds with 10 ms
            // of sleep allow about 20 seconds.
            armed = (signalMask("SigCgt") >> (SIGQUIT - 1)) & 1;
            if (!armed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(armed);
        EXPECT_TRUE((signalMask("SigIgn") >> (SIGPIPE - 1)) & 1);
        for (int signal : {SIGHUP, SIGINT, SIGTERM})
            EXPECT_TRUE((signalMask("SigCgt") >> (signal - 1)) & 1) << signal;

        int status = 0;
        ::kill(pid, shutdownSignal);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, std::size_t(n));
        ::close(out[0]);
        // Without a handler these signals would kill the process, and WEXITSTATUS has a meaning
        // only after a normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << text;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(text.find("stopRecorder(): START stopRecorder"), std::string::npos) << text;
        EXPECT_EQ(leftBehind(), 0u);
    }
}

} // namespace
