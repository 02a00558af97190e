/*
 * Checks the text form of UUIDs, what the process reports about its environment, arguments and
 * name, and that log messages pass through unformatted. The environment and the log sink are
 * process-wide, so these tests change state that others in the same program share.
 */
#include <Foundation/ProcessInfo.h>
#include <Foundation/SystemLog.h>
#include <Foundation/UUID.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <set>

TEST(UUID, StringsAreUpperCaseVersion4AndDistinct) {
    // The fixed 4 is the version digit; the fourth group opens with 8, 9, A or B because its top
    // two bits are 10.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto s = ns::UUID().uuidString();
        ASSERT_TRUE(std::regex_match(s, form)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 1000u);
    std::array<std::uint8_t, 16> bytes{};
    // Multiplying by 17 doubles the hex digit: byte 10 becomes 170, which is AA. A swapped or
    // dropped byte would therefore show in the text.
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(ns::UUID(bytes).uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(ProcessInfo, EnvironmentIdentifierAndArguments) {
    auto& info = ns::ProcessInfo::processInfo();
    ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1);
    ::setenv("OVREL_EMPTY", "", 1);
    const auto env = info.environment();
    EXPECT_EQ(env.at("INTERNAL_AUDIO_DEBUG"), "1");
    EXPECT_EQ(env.at("OVREL_EMPTY"), "");
    EXPECT_EQ(info.environmentValue("OVREL_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(info.environmentValue("OVREL_NOT_SET_ANYWHERE"), std::nullopt);
    EXPECT_EQ(info.processIdentifier(), ::getpid());
    const auto args = info.arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("foundation_tests"), std::string::npos);
    EXPECT_EQ(info.processName(), "foundation_tests");
}

TEST(SystemLog, MessagesAreDataNotFormats) {
    std::vector<std::string> lines;
    ns::setSystemLogSink([&](std::string_view m) { lines.emplace_back(m); });
    ns::systemLog("100% %s %n done");
    // Detaches the sink, which refers to the local vector, before the next message.
    ns::setSystemLogSink(nullptr);
    ns::systemLog("to the real log: %s %n"); // must not crash through a format
    EXPECT_EQ(lines, std::vector<std::string>{"100% %s %n done"});
}
