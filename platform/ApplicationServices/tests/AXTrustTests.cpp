/*
 * Exercises the simulated trust through its public calls, with the journal sent to a temporary
 * file. The fixture starts each test with no journal and a zero prompt count, and afterwards
 * undoes the override and the environment variables. One test drives trust by environment, the
 * other by override.
 */
#include <ApplicationServices/AXTrust.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

CFDictionaryRef promptOption(bool prompt) {
    auto options = CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(options, kAXTrustedCheckOptionPrompt, prompt ? kCFBooleanTrue : kCFBooleanFalse);
    return options;
}

class AXTrust : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID in the name keeps test processes that run at the same time from sharing a
        // journal.
        journal_ = ::testing::TempDir() + "ax-journal-" + std::to_string(getpid());
        std::remove(journal_.c_str());
        setenv("OVREL_SIM_JOURNAL", journal_.c_str(), 1);
        ax::testing::resetPrompts();
    }
    // The override and the environment belong to the whole process, so anything left set here
    // would change the tests that run next.
    void TearDown() override {
        ax::testing::setProcessTrusted(std::nullopt);
        unsetenv("OVREL_SIM_JOURNAL");
        unsetenv("OVREL_SIM_ACCESSIBILITY");
        std::remove(journal_.c_str());
    }
    // A journal that was never created reads as an empty string, which is how a test sees that no
    // prompt was recorded.
    std::string journal() const {
        std::ifstream in(journal_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string journal_;
};

TEST_F(AXTrust, TrustComesFromTheEnvironment) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true}, {"trusted", true}, {"denied", false}, {"untrusted", false}};
    // No override is set in this test; with one, the environment value would be ignored.
    for (auto [value, trusted] : cases) {
        if (value)
            setenv("OVREL_SIM_ACCESSIBILITY", value, 1);
        else
            unsetenv("OVREL_SIM_ACCESSIBILITY");
        EXPECT_EQ(bool(AXIsProcessTrusted()), trusted) << (value ? value : "(unset)");
        EXPECT_EQ(bool(AXIsProcessTrustedWithOptions(nullptr)), trusted);
    }
}

TEST_F(AXTrust, PromptsOnlyWhenAskedToAndUntrusted) {
    ax::testing::setProcessTrusted(true);
    EXPECT_TRUE(AXIsProcessTrustedWithOptions(promptOption(true)));
    ax::testing::setProcessTrusted(false);
    EXPECT_FALSE(AXIsProcessTrustedWithOptions(promptOption(false)));
    EXPECT_FALSE(AXIsProcessTrustedWithOptions(nullptr));
    // Covers the three calls above: trusted with the option true, untrusted with it false, and
    // untrusted with null options. None of them may count or write.
    EXPECT_EQ(ax::testing::promptCount(), 0);
    EXPECT_EQ(journal(), "");

    // The prompt leads the user to the settings; the answer stays untrusted until they act there.
    EXPECT_FALSE(AXIsProcessTrustedWithOptions(promptOption(true)));
    EXPECT_EQ(ax::testing::promptCount(), 1);
    EXPECT_EQ(journal(), "prompt accessibility\n");
}

} // namespace
