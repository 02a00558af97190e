/*
 * Runs the LOG_CHILD program in a separate process per test and checks what the log functions
 * leave on its standard output and standard error. The argument picks the scenario: exact lines,
 * an error with its call stack, a platform error, or several threads at once. Each test checks the
 * exit status before it reads the text.
 */
#include <TestSupport/ChildProcess.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

const std::string kPrefix = "\U0001F34E mac binary:";

using testsupport::splitLines;

// "<index> <image> 0x<address> <symbol> + <offset>"
const std::regex kFrame(R"(^(\d+) +\S+ +0x[0-9a-f]{16} .+ \+ \d+$)");

} // namespace

TEST(ModuleLogging, PrintWithPrependWritesExactLines) {
    // The "lines" scenario must leave standard error empty, so ordinary lines and error reports
    // stay on separate streams.
    const auto r = runChild(LOG_CHILD, {"lines"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The first call takes file and line from its own call site and logs its own line number.
    const auto lines = splitLines(r.out);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(^.* LogChild\.cpp:(\d+) : stopWriting\(\): (\d+)$)")))
        << lines[0];
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(lines[0].rfind(kPrefix + " LogChild.cpp:", 0), 0u);
    // The first line has a varying line number and is matched by pattern; the + 1 skips its
    // newline, and the rest is compared byte for byte, including an empty message and one that
    // contains a newline.
    const std::string rest = r.out.substr(lines[0].size() + 1);
    EXPECT_EQ(rest, kPrefix + " Plain.cpp:7 : finishWritersAndNotify(completionHandler:): \n" + //
                        kPrefix + " Writer.cpp:12 : determineToSplitToNextFile: first\nsecond\n" + kPrefix +
                        " x.cpp:0 : onMessage(message:): caf\u00e9 \"q\"\n");
}

TEST(ModuleLogging, PrintErrWritesDescriptionThenCallStackInnermostFirst) {
    const auto r = runChild(LOG_CHILD, {"error"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const auto lines = splitLines(r.err);
    // Three lines are the least that lets lines[1] and lines[2] be read below: the heading and two
    // frames.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kPrefix + " error: recorderNotInitialized(\"on pause\")");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kFrame)) << lines[i];
        EXPECT_EQ(std::stoul(m[1]), i - 1);
    }
    EXPECT_NE(lines[1].find("printErr"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("reportFromNamedFunction"), std::string::npos) << lines[2];
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(ModuleLogging, PrintErrDescribesPlatformErrorsInFull) {
    const auto r = runChild(LOG_CHILD, {"nserror"});
    ASSERT_EQ(r.status, 0);
    const auto lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kPrefix + " error: Error Domain=SomeDomain Code=3 \"(null)\" UserInfo={a=one, b=2}");
}

TEST(ModuleLogging, ConcurrentReportsAndLinesDoNotMixAndKeepEachThreadsOrder) {
    const auto r = runChild(LOG_CHILD, {"threads"});
    ASSERT_EQ(r.status, 0);
    const auto out = splitLines(r.out);
    EXPECT_EQ(out.size(), 8u * 40u);
    const std::regex outLine("^" + kPrefix + R"( F\.cpp:1 : run\(\): thread (\d) line (\d+)$)");
    // next[t] is the line number expected from thread t. It starts at 0 and goes up with each
    // match, so a lost, repeated or swapped line fails at once.
    int next[8] = {};
    for (const auto& l : out) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, outLine)) << l;
        // The lines of one thread come in the order it logged them.
        ASSERT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << l;
    }

    const auto err = splitLines(r.err);
    const std::regex head("^" + kPrefix + R"( error: recorderNotInitialized\("t\d"\)$)");
    std::size_t reports = 0, expectedIndex = 0;
    for (const auto& l : err) {
        std::smatch m;
        if (std::regex_match(l, head)) {
            ++reports;
            // A heading restarts the count, and the frames after it must run 0, 1, 2 without a
            // gap; a frame from another report would break the run.
            expectedIndex = 0;
        } else {
            ASSERT_TRUE(std::regex_match(l, m, kFrame)) << l;
            ASSERT_EQ(std::stoul(m[1]), expectedIndex) << "report lines interleaved";
            ++expectedIndex;
        }
    }
    EXPECT_EQ(reports, 8u * 40u);
}
