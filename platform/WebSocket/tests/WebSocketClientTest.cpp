/*
 * Runs the client against real peers on loopback: a spawned echo process, a thread that upgrades
 * and then stops reading, and bare sockets that refuse or never answer. Client callbacks land on
 * the main queue, which moves on only while runMainUntil() runs it, so a test sends, then pumps
 * the queue until the recorded state satisfies its condition. Connection holds that state for most
 * of the tests and is read and written on the main thread alone, hence without a lock. Servers are
 * declared before their clients, so the client is destroyed first.
 */
#include "WebSocket/WebSocketClient.h"

#include <Foundation/RunLoop.h>
#include <Foundation/Thread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp() so that the child
// inherits the environment of the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using websocket::WebSocketClient;

// Runs the main queue on the test's thread (the main thread) until `done` holds or the time is up.
bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    // The bound is converted to seconds, so 100ms becomes 0.1. A condition that is constantly
    // false turns the call into a fixed pause during which callbacks still run.
    return dispatch::RunLoop::runMainUntil(done, std::chrono::duration<double>(bound).count());
}

// The Node `ws` server of tools/ui-peer/echo-server.js.
class EchoServer {
public:
    // Starts the server with its standard output on a pipe and blocks until the first line
    // arrives, which carries the port. Once the constructor returns, url() can be used.
    EchoServer() {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"node", ECHO_SERVER, nullptr};
        EXPECT_EQ(posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write end. While it held one, read() below would never see
        // end of file if the child exited without printing a line.
        close(out[1]);
        std::string line;
        char c;
        // One byte at a time, stopping at the newline; end of file or an error ends the loop too.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
        // "port 8123" gives 8123. A shorter line would make substr() or stoi() throw, so it
        // becomes port 0, which the client's URL check then refuses.
        port_ = line.size() > 5 ? std::stoi(line.substr(5)) : 0;
    }
    // The wait reaps the child, so no zombie is left behind between tests.
    ~EchoServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A client of the echo server on the main queue, recording what arrives.
struct Connection {
    std::unique_ptr<WebSocketClient> client;
    std::vector<std::string> texts;
    bool opened = false;
    // Sticky: one callback on a wrong thread keeps it true, so a single check at the end of a test
    // covers all callbacks before it.
    bool offMainThread = false;

    // The callbacks capture `this`, so the object must stay at the address where it was built.
    // They are set before connect(), which starts the I/O thread that queues them.
    explicit Connection(const std::string& url) : client(std::make_unique<WebSocketClient>(url)) {
        client->setOnOpen([this] {
            opened = true;
            offMainThread |= !ns::Thread::isMainThread();
        });
        client->setOnText([this](std::string text) {
            texts.push_back(std::move(text));
            offMainThread |= !ns::Thread::isMainThread();
        });
        client->connect();
    }
    bool open() {
        // `opened` shows that the callback ran; isConnected() adds that the connection has not
        // failed since.
        return runMainUntil([this] { return opened && client->isConnected(); });
    }
    bool receive(std::size_t count) {
        return runMainUntil([&] { return texts.size() >= count; });
    }
    // Sends a command and returns its answer.
    std::string ask(const std::string& command) {
        // Texts that arrived earlier are not taken for the answer: with 100 recorded, this waits
        // for the 101st and returns texts[100]. An echo still on its way would be mistaken for it,
        // so callers collect or silence outstanding echoes first.
        std::size_t before = texts.size();
        client->writeText(command);
        return receive(before + 1) ? texts[before] : "<no answer>";
    }
};

TEST(WebSocketClientTest, RefusesURLsItCannotUse) {
    // Drops its tasks. The constructor alone parses the URL, and without connect() there is
    // neither a thread nor any traffic.
    auto queue = [](std::function<void()>) {};
    const char* refused[] = {"",
                             "http://127.0.0.1:80/",
                             "wss://127.0.0.1:80/",
                             "ws://127.0.0.1/",
                             "ws://127.0.0.1:/",
                             "ws://127.0.0.1:0/",
                             "ws://127.0.0.1:-1/",
                             "ws://127.0.0.1:65536/",
                             "ws://127.0.0.1:70000/",
                             "ws://127.0.0.1:8080x/",
                             "ws://127.0.0.1:8080/a b",
                             "ws://localhost:8080/",
                             "ws://example.com:8080/",
                             "ws://10.1.2.3:8080/",
                             "ws://[::1]/",
                             "ws://user@127.0.0.1:8080/"};
    for (const char* url : refused)
        EXPECT_THROW(WebSocketClient(url, queue), websocket::WebSocketClientError) << url;
    const char* accepted[] = {"ws://127.0.0.1:8080/", "ws://127.0.0.1:1", "ws://127.0.0.2:65535/path?q=1",
                              "ws://[::1]:9000/"};
    for (const char* url : accepted)
        EXPECT_NO_THROW(WebSocketClient(url, queue)) << url;
}

TEST(WebSocketClientTest, OpensWithPlainHandshakeAndNegotiatesDeflate) {
    EchoServer server;
    Connection c(server.url());
    ASSERT_TRUE(c.open());
    auto handshake = nlohmann::json::parse(c.ask("cmd:headers"));
    EXPECT_EQ(handshake["path"], "/");
    EXPECT_TRUE(handshake["protocol"].is_null());
    // The client writes this header itself, so the text must match its extensionOffer constant
    // character for character.
    EXPECT_EQ(handshake["offer"], "permessage-deflate; client_max_window_bits; server_max_window_bits=15");
    EXPECT_NE(handshake["negotiated"].get<std::string>().find("permessage-deflate"), std::string::npos);
    EXPECT_FALSE(c.offMainThread);
}

TEST(WebSocketClientTest, DeliversTextsInOrderOnTheCallbackQueue) {
    EchoServer server;
    Connection c(server.url());
    ASSERT_TRUE(c.open());
    const std::string unicode = "日本語 é \"/\\";
    for (int i = 0; i < 100; ++i)
        c.client->writeText(std::to_string(i) + unicode);
    ASSERT_TRUE(c.receive(100));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(c.texts[i], std::to_string(i) + unicode);
    // A compressed 100 kB frame, a binary frame (not a text: no callback) and the server's ping.
    std::string big = c.ask("cmd:big:100000");
    EXPECT_EQ(big.size(), 100000u);
    // 100000 - 16 = 99984, so this compares the last 16 characters and shows that the end of the
    // inflated message is intact.
    EXPECT_EQ(big.substr(99984), "0123456789abcdef");
    // If the binary reply reached the text callback, it would be recorded first and ask() would
    // return it instead of "pong".
    c.client->writeText("cmd:binary");
    EXPECT_EQ(c.ask("cmd:ping"), "pong");
    EXPECT_FALSE(c.offMainThread);
}

TEST(WebSocketClientTest, RefusesOversizedMessageAndStaysOpen) {
    EchoServer server;
    Connection c(server.url());
    ASSERT_TRUE(c.open());
    c.client->writeText("cmd:big:" + std::to_string(WebSocketClient::maxIncomingMessageSize + 1));
    // The refused message must leave no text behind, or that would be returned here in place of
    // "after".
    EXPECT_EQ(c.ask("after"), "after");
    EXPECT_TRUE(c.client->isConnected());
    // Exactly at the limit still arrives.
    EXPECT_EQ(c.ask("cmd:big:" + std::to_string(WebSocketClient::maxIncomingMessageSize)).size(),
              WebSocketClient::maxIncomingMessageSize);
}

TEST(WebSocketClientTest, FramesFromSeveralThreadsArriveWholeAndInCallOrder) {
    EchoServer server;
    Connection c(server.url());
    ASSERT_TRUE(c.open());
    constexpr int threads = 4, perThread = 50;
    const std::string padding(3000, 'p');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                c.client->writeText(std::to_string(t) + ":" + std::to_string(i) + ":" + padding);
        });
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(c.receive(threads * perThread));
    // The index expected next from each thread. Threads may interleave freely, but the frames of
    // one thread must keep their order.
    std::vector<int> next(threads, 0);
    for (const auto& text : c.texts) {
        // "2:17:ppp" splits into thread 2, index 17 and the padding after the second colon.
        auto first = text.find(':'), second = text.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << text.substr(0, 40);
        int t = std::stoi(text.substr(0, first)), i = std::stoi(text.substr(first + 1, second - first - 1));
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(text.substr(second + 1), padding);
    }
}

TEST(WebSocketClientTest, WaitCoversEveryFrameHandedIn) {
    EchoServer server;
    {
        Connection c(server.url());
        ASSERT_TRUE(c.open());
        // No echoes, so that nothing is left unread when the client goes.
        ASSERT_EQ(c.ask("cmd:quiet"), "quiet");
        const std::string body(1000, 'b');
        for (int i = 0; i < 200; ++i)
            c.client->writeText(body);
        // Destroying the client stops its I/O context and whatever is still queued goes with it,
        // so this wait is what gets the 200 frames out before the scope ends.
        EXPECT_TRUE(c.client->waitForPendingWrites(30s));
    }
    // A second connection asks for the count, as the first one is gone by now.
    Connection check(server.url());
    ASSERT_TRUE(check.open());
    EXPECT_EQ(check.ask("cmd:count:200"), "200");
}

TEST(WebSocketClientTest, WhatTheOpenCallbackWritesGoesBeforeAnySender) {
    EchoServer server;
    // Repeated because the order under test is a race between two threads.
    for (int run = 0; run < 5; ++run) {
        auto client = std::make_unique<WebSocketClient>(server.url());
        std::vector<std::string> texts;
        bool connectedInCallback = false;
        client->setOnOpen([&] {
            // Work before the first write (the program logs a line) gives a sender that watches isConnected()
            // every chance to get in first.
            std::this_thread::sleep_for(20ms);
            client->writeText("first");
            // True here although other threads still get false: the client remembers which thread
            // runs the open callback.
            connectedInCallback = client->isConnected();
        });
        client->setOnText([&](std::string text) { texts.push_back(std::move(text)); });
        std::atomic<bool> stop = false;
        std::thread sender([&] {
            while (!stop && !client->isConnected()) {
            }
            if (!stop)
                client->writeText("other");
        });
        client->connect();
        bool both = runMainUntil([&] { return texts.size() >= 2; });
        // Set before the join, so the sender's loop ends even if the connection never opened. The
        // assertion comes after the join because it returns on failure, and destroying a joinable
        // thread terminates the process.
        stop = true;
        sender.join();
        ASSERT_TRUE(both);
        EXPECT_TRUE(connectedInCallback);
        EXPECT_EQ(texts[0], "first");
        EXPECT_EQ(texts[1], "other");
    }
}

// A server that completes the handshake and then reads nothing, so that the client's writes back up.
class StalledServer {
public:
    // Port 0 lets the system pick a free one. The thread starts in the body, when all members it
    // uses are constructed.
    StalledServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            boost::asio::ip::tcp::socket socket = acceptor_.accept();
            boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream(std::move(socket));
            stream.accept();
            // Keeps the socket open and unread until the destructor releases it.
            release_.get_future().wait();
        });
    }
    // Release before join, or the join would wait forever. The thread must also have got past
    // accept(), so a client has to have connected.
    ~StalledServer() {
        release_.set_value();
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::promise<void> release_;
    std::thread thread_;
};

TEST(WebSocketClientTest, WhenWritesDrainedAnswersOnceOnTheCallbackQueue) {
    struct Answer {
        std::optional<bool> drained;
        int calls = 0;
        bool offMainThread = false;
        std::function<void(bool)> callback() {
            return [this](bool d) {
                drained = d;
                ++calls;
                offMainThread |= !ns::Thread::isMainThread();
            };
        }
    };
    EchoServer server;
    {
        Connection c(server.url());
        Answer beforeOpen;
        // Nothing is pending before the connection opens, so the answer is true at once, yet it
        // still goes through the callback queue and arrives when the main queue next runs.
        c.client->whenWritesDrained(10s, beforeOpen.callback());
        ASSERT_TRUE(c.open());
        ASSERT_EQ(c.ask("cmd:quiet"), "quiet");
        const std::string body(1000, 'b');
        for (int i = 0; i < 200; ++i)
            c.client->writeText(body);
        Answer afterWrites;
        c.client->whenWritesDrained(30s, afterWrites.callback());
        ASSERT_TRUE(runMainUntil([&] { return afterWrites.drained.has_value(); }));
        EXPECT_TRUE(*afterWrites.drained);
        EXPECT_TRUE(beforeOpen.drained.value_or(false));
        // Every frame handed in before the answer has left: the server counted them all.
        EXPECT_EQ(c.ask("cmd:count:200"), "200");
        // Leaves time for a wrong second answer to show up in the counts.
        runMainUntil([] { return false; }, 100ms);
        EXPECT_EQ(beforeOpen.calls + afterWrites.calls, 2);
        EXPECT_FALSE(beforeOpen.offMainThread || afterWrites.offMainThread);
    }
    {
        StalledServer stalled;
        Connection c(stalled.url());
        ASSERT_TRUE(c.open());
        // Far more than the socket buffers on both sides hold.
        const std::string body(1 << 20, 's');
        // 64 frames of 1 MiB make 64 MiB. writeText() merely queues them, so the loop does not
        // block on the stalled peer.
        for (int i = 0; i < 64; ++i)
            c.client->writeText(body);
        Answer answer;
        c.client->whenWritesDrained(300ms, answer.callback());
        ASSERT_TRUE(runMainUntil([&] { return answer.drained.has_value(); }));
        EXPECT_FALSE(*answer.drained);
        // A bound of zero just reads the current state: the expired wait gave an answer but did
        // not discard the pending frames.
        EXPECT_FALSE(c.client->waitForPendingWrites(0ms));
        runMainUntil([] { return false; }, 100ms);
        EXPECT_EQ(answer.calls, 1);
    }
}

TEST(WebSocketClientTest, ClosedByServerStopsReportingOpenAndDropsWrites) {
    EchoServer server;
    Connection c(server.url());
    ASSERT_TRUE(c.open());
    ::testing::internal::CaptureStderr();
    c.client->writeText("cmd:close");
    // The client prints its log line before it clears the open state, so the line is complete once
    // this sees false.
    bool closed = runMainUntil([&] { return !c.client->isConnected(); });
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_NE(log.find("WebSocket: lost the connection to " + server.url() +
                       ": closed by the server (code 1000); nothing more is received or sent\n"),
              std::string::npos)
        << log;
    // Dropped without being counted as pending, which is why both waits below succeed immediately.
    c.client->writeText("lost");
    EXPECT_TRUE(c.client->waitForPendingWrites(0ms));
    bool drained = false;
    c.client->whenWritesDrained(10s, [&](bool d) { drained = d; });
    EXPECT_TRUE(runMainUntil([&] { return drained; }));
}

// Returns a socket bound to a free loopback port, which it stores in `port`. It does not call
// listen(); the caller does that if needed, and closes the descriptor.
int listeningSocket(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(WebSocketClientTest, RefusedConnectionNeverOpens) {
    int port = 0;
    int fd = listeningSocket(port);
    close(fd); // nothing listens there now
    ::testing::internal::CaptureStderr();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    Connection c(url);
    runMainUntil([] { return false; }, 1s);
    std::string log = ::testing::internal::GetCapturedStderr();
    // Not silent: the one attempt's failure is logged once.
    EXPECT_NE(log.find("WebSocket: cannot connect to " + url +
                       ": Connection refused; nothing more is received or "
                       "sent\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(c.opened);
    EXPECT_FALSE(c.client->isConnected());
    c.client->writeText("lost");
    EXPECT_TRUE(c.client->waitForPendingWrites(0ms));
}

TEST(WebSocketClientTest, ServerThatNeverUpgradesIsGivenUp) {
    int port = 0;
    int fd = listeningSocket(port);
    // From here the system completes TCP connections by itself, so the client's connect succeeds
    // and it is the handshake that runs into the time limit.
    ASSERT_EQ(listen(fd, 1), 0);
    Connection c("ws://127.0.0.1:" + std::to_string(port) + "/");
    int peer = accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Read the upgrade request, never answer it, and wait for the client to hang up.
    bool hungUp = false;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!hungUp && std::chrono::steady_clock::now() < deadline) {
        // Half-second slices let the loop check its deadline even when nothing arrives. The 30 s
        // leave ample room over the client's 5 s bound for connect and handshake together.
        pollfd p{peer, POLLIN, 0};
        // The upgrade request gives a positive count and the loop goes on; 0 is an orderly close
        // and -1 a reset, and both count as hanging up.
        if (poll(&p, 1, 500) == 1)
            hungUp = read(peer, buffer, sizeof buffer) <= 0;
    }
    EXPECT_TRUE(hungUp);
    // Runs the queue once more, so that an open callback queued by mistake would be noticed.
    runMainUntil([] { return false; }, 100ms);
    EXPECT_FALSE(c.opened);
    EXPECT_FALSE(c.client->isConnected());
    close(peer);
    close(fd);
}

} // namespace
