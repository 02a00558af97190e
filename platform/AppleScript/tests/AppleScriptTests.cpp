/*
 * Checks which scripts compile, then runs scripts against real windows on a private X server. A
 * test on X opens fixture windows, passes a script to run() and compares the stacking order from
 * onScreenOrder() and the journal file with what the script should have done. Both are checked
 * because the order shows the effect on the screen, while the journal shows which actions were
 * taken and in what order. The failure tests also look for marker files that would exist if a
 * command had slipped through to a shell.
 */
#include <AppleScript/NSAppleScript.h>
#include <CoreGraphics/CoreGraphics.h>

#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// withSource gives null for a source it does not accept, so nothing is executed here. Several
// refused sources are near copies of accepted ones, such as the set index statement without its
// surrounding block.
TEST(AppleScriptCompile, AcceptsOnlyTheShapesItRuns) {
    struct Case {
        const char* source;
        bool compiles;
    };
    const Case cases[] = {
        {"do shell script \"echo success\"", true},
        {"tell application \"System Events\" to tell process \"A\" to perform action \"AXRaise\"", true},
        {"tell application \"System Events\" to tell process \"A\" to perform action \"AXRaise\" of window \"W\"",
         true},
        {"tell application \"A\"\nset index of window \"W\" to 1\nend tell", true},
        {"tell application \"System Events\"\nset v to bundle identifier of first process whose unix id is 42\nend "
         "tell\ndo shell script \"open -b \" & quoted form of v",
         true},
        {"delay 0.05", true},
        // A line break inside a literal belongs to the literal, not to the statement list.
        {"do shell script \"echo a\nb\"", true},
        {"", false},
        {"display dialog \"hi\"", false},
        {"tell application \"A\"\nset index of window \"W\" to 1", false}, // block not ended
        {"set index of window \"W\" to 1", false},                         // outside a block
        {"end tell", false},                                               // no block
        {"do shell script \"echo \\q\"", false},                           // unknown escape
        {"do shell script \"echo", false},                                 // unterminated
        {"tell application \"System Events\" to tell process \"A\" to perform action \"AXPress\"", false},
        {"tell application \"A\" to tell process \"B\" to perform action \"AXRaise\"", false},
        {"set v to bundle identifier of first process whose unix id is 42", false}, // needs System Events
        {"do shell script \"echo a\" with administrator privileges", true},         // the prompt is simulated
        {"delay 1.2.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ns::AppleScript::withSource(c.source) != nullptr, c.compiles) << c.source;
}

// Window numbers from front to back. Entries owned by Window Server are left out because they are
// not fixture windows. Without a list the result is empty, so a comparison fails instead of
// crashing.
std::vector<unsigned long> onScreenOrder() {
    std::vector<unsigned long> out;
    auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
    if (list)
        for (const auto& w : *list)
            if (w.value(kCGWindowOwnerName, "") != "Window Server")
                out.push_back(w[kCGWindowNumber].get<unsigned long>());
    return out;
}

// returned and text are separate because a script can succeed without giving a text, as raising a
// window does.
struct Outcome {
    bool returned = false;
    std::optional<std::string> text;
    std::string error;
};

Outcome run(const std::string& source) {
    auto script = ns::AppleScript::withSource(source);
    if (!script)
        return {false, std::nullopt, "<cannot be created>"};
    // A source that does not compile gets its own error text above, which matches none of the
    // messages the tests look for, so it can't pass as the expected runtime failure.
    ns::UserInfo info;
    auto result = script->executeAndReturnError(&info);
    Outcome o;
    o.returned = result.has_value();
    if (result)
        o.text = result->stringValue;
    if (info.count(ns::NSAppleScriptErrorMessage))
        o.error = info[ns::NSAppleScriptErrorMessage];
    return o;
}

// The X server is a member, so it is running before SetUp and goes away after TearDown. Each test
// starts with a screen that holds no windows of another test.
class AppleScriptOnX : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a journal.
        journal_ = ::testing::TempDir() + "applescript-journal-" + std::to_string(getpid());
        std::remove(journal_.c_str());
        setenv("OVREL_SIM_JOURNAL", journal_.c_str(), 1);
        // A connection kept from an earlier test's server finds out it is gone on its first use.
        (void)CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
    }
    void TearDown() override {
        unsetenv("OVREL_SIM_JOURNAL");
        std::remove(journal_.c_str());
    }
    // A journal that was never written reads as an empty string, which the failure test relies on.
    std::string journal() const {
        std::ifstream in(journal_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    x11test::XvfbServer server{{"800x600x24"}};
    std::string journal_;
};

// Each successful step raises the window that is behind at that moment, so a step that did nothing
// would leave the wrong order.
TEST_F(AppleScriptOnX, RaisesWindowsByOwnerAndTitle) {
    x11test::Fixture back({"--title", "Back \"quoted\" \\ title", "--class", "Back\"App", "--size", "300x200"});
    x11test::Fixture front({"--title", "Front", "--class", "FrontApp", "--size", "300x200"});
    // The fixture opened last is in front; the steps below start from this order.
    ASSERT_EQ(onScreenOrder(), (std::vector<unsigned long>{front.window(), back.window()}));

    // Two layers of escapes are undone here: C++ turns the name into Back\"App in the script, and
    // the script parser turns that into Back"App, the class of the fixture.
    auto raised = run("tell application \"System Events\" to tell process \"Back\\\"App\" to perform action "
                      "\"AXRaise\" of window \"Back \\\"quoted\\\" \\\\ title\"");
    EXPECT_TRUE(raised.returned) << raised.error;
    EXPECT_FALSE(raised.text);
    EXPECT_EQ(onScreenOrder(), (std::vector<unsigned long>{back.window(), front.window()}));

    auto indexed = run("tell application \"FrontApp\"\nset index of window \"Front\" to 1\nend tell");
    EXPECT_TRUE(indexed.returned) << indexed.error;
    EXPECT_EQ(onScreenOrder(), (std::vector<unsigned long>{front.window(), back.window()}));

    // Without a window title, the frontmost window of the process is raised.
    auto frontOfProcess =
        run("tell application \"System Events\" to tell process \"Back\\\"App\" to perform action \"AXRaise\"");
    EXPECT_TRUE(frontOfProcess.returned) << frontOfProcess.error;
    EXPECT_EQ(onScreenOrder(), (std::vector<unsigned long>{back.window(), front.window()}));
    EXPECT_EQ(journal(), "appleScript raise " + std::to_string(back.window()) + "\nappleScript raise " +
                             std::to_string(front.window()) + "\nappleScript raise " + std::to_string(back.window()) +
                             "\n");

    // A name that only resembles the owner addresses nobody.
    auto missing = run("tell application \"System Events\" to tell process \"Back\" to perform action \"AXRaise\"");
    EXPECT_FALSE(missing.returned);
    EXPECT_NE(missing.error.find("Can’t get process \"Back\""), std::string::npos) << missing.error;
    // The application has a window, but none with this title, so the message names the window.
    // Here the application is addressed directly, so the message doesn't mention a process.
    auto noWindow = run("tell application \"FrontApp\"\nset index of window \"Nope\" to 1\nend tell");
    EXPECT_FALSE(noWindow.returned);
    EXPECT_NE(noWindow.error.find("Can’t get window \"Nope\""), std::string::npos) << noWindow.error;
}

// Follows an identifier from the process lookup into a variable, through quoted form into the open
// command, and on to activation.
TEST_F(AppleScriptOnX, ActivatesTheProcessNamedByItsIdentifier) {
    // An identifier no shell word could hold unquoted.
    const std::string identifier = "odd 'id' \"$(touch /tmp/ovrel-never)\" `x`;|";
    // The class differs from the instance, so the activation succeeds only if the instance is what
    // was looked up and matched.
    x11test::Fixture app({"--title", "App", "--class", "OddApp", "--instance", identifier, "--size", "200x200"});
    x11test::Fixture other({"--title", "Other", "--class", "OtherApp", "--size", "200x200"});
    ASSERT_EQ(onScreenOrder(), (std::vector<unsigned long>{other.window(), app.window()}));

    auto outcome = run("tell application \"System Events\"\n"
                       "set frontAppID to bundle identifier of first process whose unix id is " +
                       std::to_string(app.pid()) +
                       "\n"
                       "end tell\n"
                       "delay 0.05\n"
                       "do shell script \"open -b \" & quoted form of frontAppID\n"
                       "do shell script \"echo success\"");
    EXPECT_TRUE(outcome.returned) << outcome.error;
    // The result is that of the last statement; the open command before it leaves no trace in the
    // text.
    EXPECT_EQ(outcome.text, "success");
    EXPECT_EQ(onScreenOrder(), (std::vector<unsigned long>{app.window(), other.window()}));
    // The journal holds the identifier unchanged, quotes and all. The lookup, the delay and the
    // echo add no lines.
    EXPECT_EQ(journal(), "appleScript activate " + identifier + "\n");
    struct stat st;
    // The file would exist if the command substitution inside the identifier had been carried out.
    EXPECT_NE(stat("/tmp/ovrel-never", &st), 0);
}

// Each script must fail with its own message and leave neither a marker file nor a journal line.
TEST_F(AppleScriptOnX, FailuresStopTheRunAndNothingElseIsExecuted) {
    const std::string marker = ::testing::TempDir() + "applescript-marker-" + std::to_string(getpid());
    struct Case {
        std::string source;
        const char* error;
    };
    // The process id 999999999 lies above the highest one Linux hands out, so no process can have
    // it. The variable is written undefinedName in the script but reported in lower case. The
    // semicolon makes splitShellWords give up the line, while the plain touch command splits well
    // and fails as an unknown command.
    const Case cases[] = {
        {"tell application \"System Events\"\nset v to bundle identifier of first process whose unix id is "
         "999999999\nend tell\ndo shell script \"echo reached\"",
         "whose unix id = 999999999"},
        {"do shell script \"open -b \" & quoted form of undefinedName", "The variable undefinedname is not defined."},
        {"do shell script \"touch " + marker + "\"", "command not found"},
        {"do shell script \"echo a; touch " + marker + "\"", "needs a shell"},
        {"do shell script \"open -b nobody.here\"", "Unable to find application"},
    };
    for (const auto& c : cases) {
        auto outcome = run(c.source);
        EXPECT_FALSE(outcome.returned) << c.source;
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << c.source << " gave " << outcome.error;
    }
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    // The open command for the unknown identifier is among the cases, and a failed activation
    // returns before it would write its line.
    EXPECT_EQ(journal(), "");
}

} // namespace
