/*
 * Starts LOGGER_CHILD once per scenario and compares its exit status, standard output and standard
 * error with the expected text. The override is set inside that child, so it does not reach the
 * logger of this process. Only the parsing test calls the logger's functions directly.
 */
#include "media/OvrelClientRecorderLogger.h"
#include <TestSupport/ChildProcess.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

using Level = OvrelClientRecorderLogger::LogLevel;

using testsupport::splitLines;

} // namespace

TEST(MediaLogging, LevelLinesAreExact) {
    const auto r = runChild(LOGGER_CHILD, {"levels"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Paths are cut to the file name, so /a/b/TsAssetWriter.cpp prints as TsAssetWriter.cpp. Info
    // lines leave out the position the child passed, and an empty message still leaves the space
    // before it.
    const std::string fixed = "OvrelClientRecorder logLevel:debug TsAssetWriter.cpp:10 : append(_:): d\n"
                              "OvrelClientRecorder logLevel:info Splitting file from buffer 5.033333333333333\n"
                              "OvrelClientRecorder logLevel:warn Bare.cpp:12 : w(): \n"
                              "OvrelClientRecorder logLevel:error E.cpp:13 : e(a:b:): two\nlines\n"
                              "OvrelClientRecorder logLevel:info \n";
    // Must be fatal: with output shorter than the fixed text, the substr below would throw
    // std::out_of_range.
    ASSERT_EQ(r.out.substr(0, fixed.size()), fixed);
    // The last line takes its position from the call site and logs its own line number.
    std::smatch m;
    const std::string last = r.out.substr(fixed.size());
    ASSERT_TRUE(std::regex_match(
        last, m, std::regex(R"(^OvrelClientRecorder logLevel:debug LoggerChild\.cpp:(\d+) : here\(\): (\d+)\n$)")))
        << last;
    // The child passes __LINE__ as the message, so both numbers agree wherever that call stands in
    // its source.
    EXPECT_EQ(m[1], m[2]);
}

TEST(MediaLogging, CriticalGoesToStandardErrorWithCallStack) {
    const auto r = runChild(LOGGER_CHILD, {"critical"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const auto lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "OvrelClientRecorder error: disk gone");
    const std::regex frame(R"(^(\d+) +\S+ +0x[0-9a-f]{16} .+ \+ \d+$)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, frame)) << lines[i];
        // Frames count from 0 right after the message, so lines[1] carries number 0.
        EXPECT_EQ(std::stoul(m[1]), i - 1);
    }
    // Innermost first: the logger's own frames, then the caller.
    EXPECT_NE(lines[1].find("logWithStackTrace"), std::string::npos) << lines[1];
    // The number of logger frames above the caller is left open, so a match in any later frame
    // will do.
    bool callerSeen = false;
    for (std::size_t i = 2; i < lines.size() && !callerSeen; ++i)
        callerSeen = lines[i].find("criticalFromNamedFunction") != std::string::npos;
    EXPECT_TRUE(callerSeen);
}

TEST(MediaLogging, OverrideReceivesEveryLevelAndNothingIsWritten) {
    const auto r = runChild(LOGGER_CHILD, {"override"});
    ASSERT_EQ(r.status, 0);
    // Critical also goes to the override here, which is why standard error stays empty.
    EXPECT_EQ(r.out, "got debug [m]\ngot info [m]\ngot warn [m]\ngot error [m]\ngot critical [m]\n");
    EXPECT_EQ(r.err, "");
}

TEST(MediaLogging, LevelsParseFromExactRawValues) {
    const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
        {"debug", Level::debug},   {"info", Level::info},         {"warn", Level::warn},
        {"error", Level::error},   {"critical", Level::critical}, {"Debug", std::nullopt},
        {"warning", std::nullopt}, {"info ", std::nullopt},       {"", std::nullopt}};
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(OvrelClientRecorderLogger::levelFromRawValue(text), level) << text;
        // Only names that parsed have a level to turn back into text.
        if (level) {
            EXPECT_EQ(OvrelClientRecorderLogger::rawValue(*level), text);
        }
    }
}
