#include "WebSocket/WebSocketClient.h"

#include <Foundation/Describing.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/Locks.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

namespace websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto connectBound = std::chrono::seconds(5);
constexpr auto closeBound = std::chrono::seconds(2);
constexpr std::size_t readChunk = 64 * 1024;
constexpr const char* extensionOffer = "permessage-deflate; client_max_window_bits; server_max_window_bits=15";

struct Target {
    tcp::endpoint endpoint;
    std::string host; // the Host header: address and port as written
    std::string path;
};

std::optional<Target> parseURL(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    std::string rest = url.substr(scheme.size());
    std::size_t pathStart = rest.find('/');
    std::string authority = rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f || c == '#')
            return std::nullopt;

    std::string address;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
            return std::nullopt;
        address = authority.substr(1, close - 1);
        portText = authority.substr(close + 2);
    } else {
        std::size_t colon = authority.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        address = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long port = std::stoul(portText);
    if (port < 1 || port > 65535)
        return std::nullopt;

    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    // The control channel is local by design: no name lookup, no other host.
    if (ec || !ip.is_loopback())
        return std::nullopt;
    return Target{tcp::endpoint(ip, static_cast<unsigned short>(port)), authority, path};
}

// The TCP stream of the connection. A closing handshake (also the one the client starts after a protocol
// violation of the server) ends with a teardown that waits for the server to hang up; here that wait is bounded.
class ChannelStream : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;
};

// Found by argument-dependent lookup in place of the tcp_stream's own.
template <class TeardownHandler>
void async_teardown(beast::role_type role, ChannelStream& stream, TeardownHandler&& handler) {
    auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), closeBound);
    auto expired = std::make_shared<bool>(false);
    timer->async_wait([&stream, expired](beast::error_code ec) {
        if (ec)
            return; // the teardown completed first
        *expired = true;
        beast::error_code ignored;
        stream.socket().close(ignored);
    });
    beast::async_teardown(
        role, static_cast<beast::tcp_stream&>(stream),
        [timer, expired, done = std::forward<TeardownHandler>(handler)](beast::error_code ec) mutable {
            timer->cancel();
            // Hung up by us at the bound: the connection ends for the reason it was closing.
            std::move(done)(*expired ? beast::error_code() : ec);
        });
}

} // namespace

struct WebSocketClient::Impl {
    std::string url;
    Target target;
    CallbackQueue callbackQueue;
    std::function<void()> onOpen;            // read on the callback queue only
    std::function<void(std::string)> onText; // read on the callback queue only

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    ws::stream<ChannelStream> stream{ioc};
    std::thread thread;
    bool connectCalled = false;

    // Shared with other threads.
    mutable ns::Lock mutex;
    std::condition_variable drained;
    bool ioOpen OVREL_GUARDED_BY(mutex) = false;        // the handshake succeeded and nothing has failed since
    bool openDelivered OVREL_GUARDED_BY(mutex) = false; // the open callback has returned
    // The thread running the open callback, while it runs.
    std::thread::id openCallbackThread OVREL_GUARDED_BY(mutex);
    // Frames handed to writeText() and not yet written or dropped.
    std::size_t pending OVREL_GUARDED_BY(mutex) = 0;
    struct DrainWaiter {
        std::function<void(bool)> done;
        bool answered = false;
    };
    // Answered true once `pending` reaches 0.
    std::vector<std::shared_ptr<DrainWaiter>> drainWaiters OVREL_GUARDED_BY(mutex);

    // I/O thread only.
    bool open = false;
    std::chrono::steady_clock::time_point deadline;
    std::deque<std::string> queue; // the front one is being written while `writing`
    bool writing = false;
    bool failureLogged = false;
    beast::flat_buffer readBuffer;
    std::string message;
    std::size_t messageSize = 0;

    Impl(std::string u, Target t, CallbackQueue q)
        : url(std::move(u)), target(std::move(t)), callbackQueue(std::move(q)) {}

    ~Impl() {
        work.reset();
        ioc.stop();
        if (thread.joinable())
            thread.join();
    }

    void start(const std::weak_ptr<Impl>& self) {
        deadline = std::chrono::steady_clock::now() + connectBound;
        stream.next_layer().expires_at(deadline);
        stream.next_layer().async_connect(target.endpoint, [this, self](beast::error_code ec) {
            if (ec)
                return fail(ec, "cannot connect to");
            handshake(self);
        });
    }

    void handshake(const std::weak_ptr<Impl>& self) {
        // Beast keeps its own timers once the WebSocket layer runs; what is left of the bound goes to the handshake.
        stream.next_layer().expires_never();
        ws::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1)));
        timeouts.idle_timeout = ws::stream_base::none();
        timeouts.keep_alive_pings = false;
        stream.set_option(timeouts);
        ws::permessage_deflate deflate;
        deflate.client_enable = true;
        stream.set_option(deflate);
        stream.set_option(ws::stream_base::decorator(
            [](ws::request_type& req) { req.set(beast::http::field::sec_websocket_extensions, extensionOffer); }));
        // Our own cap applies per message, without failing the connection.
        stream.read_message_max(0);
        stream.async_handshake(target.host, target.path, [this, self](beast::error_code ec) {
            if (ec)
                return fail(ec, "no opening handshake with");
            open = true;
            {
                ns::LockGuard lock(mutex);
                ioOpen = true;
            }
            callbackQueue([self] {
                auto impl = self.lock();
                if (!impl)
                    return;
                {
                    ns::LockGuard lock(impl->mutex);
                    impl->openCallbackThread = std::this_thread::get_id();
                }
                if (impl->onOpen)
                    impl->onOpen();
                // Only now for other threads: a sender that waits for isConnected() must not get in before what
                // the open callback wrote. The callback itself sees the connection as open.
                ns::LockGuard lock(impl->mutex);
                impl->openCallbackThread = std::thread::id();
                impl->openDelivered = true;
            });
            read(self);
        });
    }

    void read(const std::weak_ptr<Impl>& self) {
        stream.async_read_some(readBuffer, readChunk, [this, self](beast::error_code ec, std::size_t) {
            if (ec)
                return fail(ec, "lost the connection to");
            messageSize += readBuffer.size();
            if (messageSize <= maxIncomingMessageSize)
                message += beast::buffers_to_string(readBuffer.data());
            else
                std::string().swap(message);
            readBuffer.consume(readBuffer.size());
            if (stream.is_message_done()) {
                if (messageSize > maxIncomingMessageSize) {
                    std::fprintf(stderr, "WebSocket: refused an incoming message of %zu bytes (limit %zu)\n",
                                 messageSize, maxIncomingMessageSize);
                } else if (stream.got_text()) {
                    callbackQueue([self, text = std::move(message)]() mutable {
                        auto impl = self.lock();
                        if (impl && impl->onText)
                            impl->onText(std::move(text));
                    });
                }
                message.clear();
                messageSize = 0;
            }
            read(self);
        });
    }

    void enqueue(std::string text) {
        if (!open) {
            finished(1);
            return;
        }
        queue.push_back(std::move(text));
        if (!writing)
            writeNext();
    }

    void writeNext() {
        writing = true;
        stream.text(true);
        stream.async_write(asio::buffer(queue.front()), [this](beast::error_code ec, std::size_t) {
            writing = false;
            queue.pop_front();
            finished(1);
            if (ec)
                return fail(ec, "lost the connection to");
            if (!queue.empty())
                writeNext();
        });
    }

    void finished(std::size_t frames) {
        std::vector<std::shared_ptr<DrainWaiter>> answered;
        {
            ns::LockGuard lock(mutex);
            pending -= frames;
            if (pending != 0)
                return;
            drained.notify_all();
            answered.swap(drainWaiters);
            for (auto& waiter : answered)
                waiter->answered = true;
        }
        for (auto& waiter : answered)
            callbackQueue([done = std::move(waiter->done)] { done(true); });
    }

    // The bound of one whenWritesDrained() call has passed.
    void drainBoundPassed(const std::shared_ptr<DrainWaiter>& waiter) {
        {
            ns::LockGuard lock(mutex);
            if (waiter->answered)
                return;
            waiter->answered = true;
            std::erase(drainWaiters, waiter);
        }
        callbackQueue([done = std::move(waiter->done)] { done(false); });
    }

    // A failed connect, handshake, read or write ends the connection for good; queued frames are dropped. The
    // first failure is logged, so that a process without its channel says so.
    void fail(beast::error_code ec, const char* what) {
        if (!failureLogged) {
            failureLogged = true;
            std::string reason = ec.message();
            if (ec == ws::error::closed)
                reason = "closed by the server (code " + std::to_string(stream.reason().code) + ")";
            std::fprintf(stderr, "WebSocket: %s %s: %s; nothing more is received or sent\n", what, url.c_str(),
                         reason.c_str());
        }
        open = false;
        {
            ns::LockGuard lock(mutex);
            ioOpen = false;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        // A write in flight completes with an error and accounts for its own frame.
        std::size_t dropped = queue.size() - (writing ? 1 : 0);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(writing ? 1 : 0), queue.end());
        if (dropped)
            finished(dropped);
    }
};

std::string WebSocketClientError::description() const {
    return ns::caseDescription("invalidURL", {ns::debugDescribing(url_)});
}

WebSocketClient::CallbackQueue WebSocketClient::mainQueue() {
    return [](std::function<void()> task) { dispatch::DispatchQueue::main()->async(std::move(task)); };
}

WebSocketClient::WebSocketClient(const std::string& url, CallbackQueue callbackQueue) {
    auto target = parseURL(url);
    if (!target)
        throw WebSocketClientError::invalidURL(url);
    impl_ = std::make_shared<Impl>(url, std::move(*target), std::move(callbackQueue));
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::setOnOpen(std::function<void()> onOpen) {
    impl_->onOpen = std::move(onOpen);
}

void WebSocketClient::setOnText(std::function<void(std::string)> onText) {
    impl_->onText = std::move(onText);
}

void WebSocketClient::connect() {
    if (impl_->connectCalled)
        return;
    impl_->connectCalled = true;
    std::weak_ptr<Impl> self = impl_;
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl, self] { impl->start(self); });
    impl->thread = std::thread([impl] { impl->ioc.run(); });
}

bool WebSocketClient::isConnected() const {
    ns::LockGuard lock(impl_->mutex);
    return impl_->ioOpen && (impl_->openDelivered || impl_->openCallbackThread == std::this_thread::get_id());
}

void WebSocketClient::writeText(std::string text) {
    {
        // Counted here, at hand-over, so that a wait started right after this call includes the frame.
        ns::LockGuard lock(impl_->mutex);
        if (!impl_->ioOpen)
            return;
        ++impl_->pending;
    }
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl, text = std::move(text)]() mutable { impl->enqueue(std::move(text)); });
}

bool WebSocketClient::waitForPendingWrites(std::chrono::milliseconds bound) {
    ns::UniqueLock lock(impl_->mutex);
    return lock.waitFor(impl_->drained, bound, [this]() OVREL_REQUIRES(impl_->mutex) { return impl_->pending == 0; });
}

void WebSocketClient::whenWritesDrained(std::chrono::milliseconds bound, std::function<void(bool drained)> done) {
    Impl* impl = impl_.get();
    auto waiter = std::make_shared<Impl::DrainWaiter>();
    bool waiting = false;
    {
        ns::LockGuard lock(impl->mutex);
        waiting = impl->pending != 0;
        if (waiting) {
            waiter->done = std::move(done);
            impl->drainWaiters.push_back(waiter);
        }
    }
    if (!waiting) {
        impl->callbackQueue([done = std::move(done)] { done(true); });
        return;
    }
    // Frames are pending, so the connection was opened and the I/O thread runs.
    asio::post(impl->ioc, [impl, waiter, bound] {
        auto timer = std::make_shared<asio::steady_timer>(impl->ioc, bound);
        timer->async_wait([impl, waiter, timer](beast::error_code) { impl->drainBoundPassed(waiter); });
    });
}

} // namespace websocket
