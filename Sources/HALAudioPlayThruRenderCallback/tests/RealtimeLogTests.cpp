// The play-through's render path against a reader of standard output that has stopped: its lines must not
// make the output's IO thread wait.

#include "PlayThroughFixtures.h"

#include <Foundation/StandardStreams.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace playthroughtest;

// Standard output is a full pipe of one page for the test's length.
class FullStandardOutput {
public:
    FullStandardOutput() {
        ns::flushStandardStreams();
        EXPECT_EQ(::pipe(pipe_), 0);
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        const char page[4096] = {};
        while (::write(pipe_[1], page, sizeof page) > 0) {
        }
        ::fcntl(pipe_[1], F_SETFL, 0);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pipe_[1], STDOUT_FILENO);
    }
    // Reads until a writer blocked on the pipe has got rid of its text.
    ~FullStandardOutput() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(pipe_[1]);
        char buffer[4096];
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             std::chrono::steady_clock::now() < until;) {
            if (::read(pipe_[0], buffer, sizeof buffer) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(pipe_[0]);
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

} // namespace

// A consumer that lags logs "Consumer lag ..." on every call; with nobody reading, a thousand calls still return
// at once (before, the first call's write(2) waited for the reader).
TEST(RealtimeLog, ConsumerLagLinesDoNotWaitForAStoppedReader) {
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 64 * 1024));
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread io;
    std::future_status status;
    {
        FullStandardOutput full; // the test's own output waits until it is gone
        io = std::thread([&] {
            StereoList block(2048);
            for (int i = 0; i < 1000; ++i) {
                WriteAudioBufferListToRingBuffer(block.list.get(), &ring, &kFormat);
                TPCircularBufferPeekWithFastForward(&ring, &kFormat, 512);
                UInt32 frames = 512;
                TPCircularBufferDequeueBufferListFrames(&ring, &frames, nullptr, nullptr, &kFormat);
            }
            done.set_value();
        });
        status = finished.wait_for(std::chrono::seconds(20));
    }
    io.join();
    EXPECT_EQ(status, std::future_status::ready) << "the render path waited for the reader of standard output";
    TPCircularBufferCleanup(&ring);
}
