// The program under the standard-stream tests: its standard output is the pipe under test, descriptor 3 is
// where it tells the test how far it got, and a byte on standard input lets it go on.

#include <Foundation/StandardStreams.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations made by the thread that counts them, while it does.
thread_local bool counting = false;
std::atomic<long> allocations{0};

void report(const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(3, text.data(), text.size());
}

void waitForTheTest() {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
}

constexpr int kLines = 20000;  // 2 MB: more than the pipe and the log's queue together
constexpr int kRealtime = 200; // more than the real-time slots

} // namespace

void* operator new(std::size_t size) {
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "stall" || scenario == "never-read") {
        const std::string filler(88, 'x');
        char line[128];
        for (int i = 0; i < kLines; ++i) {
            std::snprintf(line, sizeof line, "line %05d %s\n", i, filler.c_str());
            ns::writeStandardOutputLine(line);
        }
        if (scenario == "never-read")
            return 0;
        for (int i = 0; i < kRealtime; ++i) {
            std::snprintf(line, sizeof line, "rt %03d\n", i);
            ns::writeStandardOutputRealtime(line);
        }
        report("logged\n");
        waitForTheTest();
        // Lines logged while the queue is still full are dropped too: these come once it has drained.
        if (!ns::flushStandardStreams(std::chrono::seconds(30)))
            return 3;
        for (int i = 0; i < 10; ++i)
            ns::writeStandardOutputLine("after " + std::to_string(i) + "\n");
        // Queued, never waited for: exit() has to write them.
        for (int i = 0; i < 10; ++i) {
            std::snprintf(line, sizeof line, "last %d\n", i);
            ns::writeStandardOutputRealtime(line);
        }
        return 0;
    }
    if (scenario == "realtime-allocations") {
        ns::writeStandardOutputLine("start\n");
        counting = true;
        int queued = 0;
        for (int i = 0; i < 1000; ++i)
            queued +=
                ns::writeStandardOutputRealtime("Consumer lag, fast forwarding through 1025 ring buffer frames\n");
        counting = false;
        ns::flushStandardStreams();
        report("allocations " + std::to_string(allocations.load()) + " queued " + std::to_string(queued) + "\n");
        return 0;
    }
    return 2;
}
