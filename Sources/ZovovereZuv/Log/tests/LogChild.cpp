// Writes known log lines so that the tests can compare the exact bytes of standard output and error.

#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/Describing.h>
#include <Foundation/NSError.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Error with a fixed case name, so only the quoted text varies: SampleError("on pause") is
// described as recorderNotInitialized("on pause").
class SampleError : public ns::ErrorCopyable<SampleError> {
public:
    explicit SampleError(std::string text) : text_(std::move(text)) {}
    std::string description() const override {
        return ns::caseDescription("recorderNotInitialized", {ns::debugDescribing(text_)});
    }
    std::string domain() const override { return "recorder.NativeLayerError"; }
    long code() const override { return 5; }

private:
    std::string text_;
};

} // namespace

// External linkage, so that the call stack can name it.
__attribute__((noinline)) void reportFromNamedFunction(const ns::Error& e) {
    printErr(e);
    asm volatile(""); // keeps this frame on the stack
}

// Runs the scenario named by the first argument and returns 0; a missing or unknown name logs
// nothing and returns 2.
int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "lines") {
        // The test compares __LINE__ with the line of the defaulted source_location, so this call
        // has to stay on one source line.
        printWithPrepend(std::to_string(__LINE__), "stopWriting()");
        // An empty message still leaves the separator and its trailing space in the output.
        printWithPrepend("", "Plain.cpp", 7, "finishWritersAndNotify(completionHandler:)");
        // The path is cut to Writer.cpp, while the newline inside the message goes out unchanged,
        // without a second prefix.
        printWithPrepend("first\nsecond", "/deep/dir/Writer.cpp", 12, "determineToSplitToNextFile");
        printWithPrepend("caf\u00e9 \"q\"", "rel/x.cpp", 0, "onMessage(message:)");
    } else if (scenario == "error") {
        reportFromNamedFunction(SampleError("on pause"));
    } else if (scenario == "nserror") {
        // The entries are given out of key order; the expected description lists a before b.
        printErr(ns::NSError("SomeDomain", 3, {{"b", "2"}, {"a", "one"}}));
    } else if (scenario == "threads") {
        std::vector<std::thread> threads;
        // Eight threads of 40 rounds give 320 reports and 320 lines, the totals the test checks.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 40; ++i) {
                    printErr(SampleError("t" + std::to_string(t)));
                    printWithPrepend("thread " + std::to_string(t) + " line " + std::to_string(i), "F.cpp", 1, "run()");
                }
            });
        for (auto& th : threads)
            th.join();
    } else {
        return 2;
    }
    return 0;
}
