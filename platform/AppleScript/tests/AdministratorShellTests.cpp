// `do shell script ... with administrator privileges`: the prompt's answer, and the named program run directly
// with exactly the words of the command line, whatever characters they hold.
#include <AppleScript/AppleScriptStringLiteral.h>
#include <AppleScript/NSAppleScript.h>

#include <TestSupport/Files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    auto bytes = testsupport::readFile(path);
    return {bytes.begin(), bytes.end()};
}

// Gives each test its own directory with a small program that leaves count and first behind when
// it runs. The absence of count therefore proves that the program did not run.
class AdministratorShell : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::tempDir("applescript-admin");
        program = dir / "record-args";
        // Records how many arguments arrived and the first one, byte for byte.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$#\" > '" << (dir / "count").string()
                               << "'\nprintf '%s' \"$1\" > '" << (dir / "first").string()
                               << "'\necho recorded\necho 'to stderr' >&2\nexit \"${RECORD_ARGS_STATUS:-0}\"\n";
        ::chmod(program.c_str(), 0755);
        ns::testing::resetAppleScripts();
    }
    // Clearing the answer matters to the test that relies on the environment, since an answer left
    // over from another test would take its place.
    void TearDown() override {
        ns::testing::setAdministratorPromptAnswer(std::nullopt);
        ::unsetenv("RECORD_ARGS_STATUS");
        fs::remove_all(dir);
    }

    // Quotes in two layers: appleScriptStringLiteral protects the text from the script parser, and
    // quoted form protects it from the word splitter. The program path gets the same treatment as
    // the argument.
    std::string scriptFor(const std::string& argument, bool administrator = true) const {
        return "do shell script (quoted form of " + ns::appleScriptStringLiteral(program.string()) +
               ") & \" \" & (quoted form of " + ns::appleScriptStringLiteral(argument) + ")" +
               (administrator ? " with administrator privileges" : "");
    }

    fs::path dir, program;
};

// Runs the program once for each awkward argument and checks the result, the argument count and
// the exact bytes received.
TEST_F(AdministratorShell, EveryArgumentArrivesAsOneWordAndNothingElseRuns) {
    const fs::path canary = dir / "canary";
    // If a shell expanded or split one of these, either the canary would appear or the recorded
    // argument would differ. The one starting with a quote and a semicolon tries to close the
    // quoting early, and the last mixes both kinds of quote with backslashes at both ends.
    const std::string hostile[] = {
        "plain path with spaces",
        "it's",
        "say \"hi\"",
        "back\\slash\\",
        "$(touch " + canary.string() + ")",
        "`touch " + canary.string() + "`",
        "line\nbreak",
        "'; touch " + canary.string() + "; '",
        "\\\"'$(touch " + canary.string() + ")'\"\\",
    };
    ns::testing::setAdministratorPromptAnswer(true);
    for (const auto& argument : hostile) {
        SCOPED_TRACE(argument);
        // Files from the previous round would otherwise satisfy the checks even if the program did
        // not run this time.
        fs::remove(dir / "count");
        fs::remove(dir / "first");
        auto script = ns::AppleScript::withSource(scriptFor(argument));
        ASSERT_TRUE(script);
        ns::UserInfo error;
        auto result = script->executeAndReturnError(&error);
        ASSERT_TRUE(result) << (error.empty() ? "" : error.begin()->second);
        // The program prints a line break after the word and also writes to standard error;
        // neither shows up in the result of a successful run.
        EXPECT_EQ(result->stringValue, "recorded");
        EXPECT_EQ(slurp(dir / "count"), "1");
        EXPECT_EQ(slurp(dir / "first"), argument);
        EXPECT_FALSE(fs::exists(canary));
    }
}

// A refusal is a runtime error: the script compiles, and executing it gives no result.
TEST_F(AdministratorShell, ADeniedPromptRunsNothingAndReportsTheCancel) {
    ns::testing::setAdministratorPromptAnswer(false);
    auto script = ns::AppleScript::withSource(scriptFor("x"));
    ASSERT_TRUE(script);
    ns::UserInfo error;
    EXPECT_FALSE(script->executeAndReturnError(&error));
    EXPECT_EQ(error[ns::NSAppleScriptErrorNumber], "-128");
    EXPECT_EQ(error[ns::NSAppleScriptErrorMessage], "User canceled.");
    EXPECT_FALSE(fs::exists(dir / "count"));
    // The script is recorded as executed although its program never started. The whole list is
    // compared, so scripts from earlier tests must be gone by now.
    EXPECT_EQ(ns::testing::executedAppleScripts(), std::vector<std::string>{scriptFor("x")});
}

// No answer is set here, so the variable decides.
TEST_F(AdministratorShell, TheEnvironmentAnswersWhenNoTestDoes) {
    struct Case {
        const char* configured;
        bool runs;
    };
    // An unset variable counts as consent, just like allow.
    for (const Case& c : {Case{"deny", false}, Case{"allow", true}, Case{nullptr, true}}) {
        SCOPED_TRACE(c.configured ? c.configured : "(unset)");
        fs::remove(dir / "count");
        if (c.configured)
            ::setenv("OVREL_SIM_ADMIN_PROMPT", c.configured, 1);
        else
            ::unsetenv("OVREL_SIM_ADMIN_PROMPT");
        ns::UserInfo error;
        EXPECT_EQ(ns::AppleScript::withSource(scriptFor("x"))->executeAndReturnError(&error).has_value(), c.runs);
        EXPECT_EQ(fs::exists(dir / "count"), c.runs);
    }
    ::unsetenv("OVREL_SIM_ADMIN_PROMPT");
}

// The exit status 3 becomes the error number and standard error becomes the message, without its
// final line break. The word printed on standard output is not part of it.
TEST_F(AdministratorShell, AFailingProgramGivesItsStatusAndStandardError) {
    ns::testing::setAdministratorPromptAnswer(true);
    ::setenv("RECORD_ARGS_STATUS", "3", 1);
    ns::UserInfo error;
    EXPECT_FALSE(ns::AppleScript::withSource(scriptFor("x"))->executeAndReturnError(&error));
    EXPECT_EQ(error[ns::NSAppleScriptErrorNumber], "3");
    EXPECT_EQ(error[ns::NSAppleScriptErrorMessage], "to stderr");
}

// The same command line without the clause fails with 127, the status a shell gives for a command
// it can't find, even though the program exists and is executable.
TEST_F(AdministratorShell, WithoutAdministratorPrivilegesNoProgramRuns) {
    ns::UserInfo error;
    EXPECT_FALSE(ns::AppleScript::withSource(scriptFor("x", false))->executeAndReturnError(&error));
    EXPECT_EQ(error[ns::NSAppleScriptErrorNumber], "127");
    EXPECT_FALSE(fs::exists(dir / "count"));
}

// Only \ and " are escaped; a line break stays a line break inside the literal. The host reads each literal
// back as the text it was made from.
TEST(AppleScriptStringLiteral, EscapesQuotesAndBackslashesAndReadsBackAsTheText) {
    struct Case {
        std::string text, literal;
    };
    // A backslash at the end of the text must be doubled, or it would escape the closing quote.
    // The last literal contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the -- delimiter.
    const Case cases[] = {
        {"plain path", R"("plain path")"},       // nothing to escape
        {"say \"hi\"", R"("say \"hi\"")"},       // quotes
        {"back\\slash\\", R"("back\\slash\\")"}, // backslashes, one at the end
        {"line\nbreak", "\"line\nbreak\""},      // a line break stays one
        {"\\\"' & (x)", R"--("\\\"' & (x)")--"}, // an escaped quote does not end the literal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ns::appleScriptStringLiteral(c.text), c.literal);
        // Takes the text through the literal, the quoting and the word splitting and gets it back
        // from echo, so a loss in one of these steps shows up here.
        auto script = ns::AppleScript::withSource("do shell script \"echo \" & (quoted form of " +
                                                  ns::appleScriptStringLiteral(c.text) + ")");
        ASSERT_TRUE(script);
        ns::UserInfo error;
        auto result = script->executeAndReturnError(&error);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->stringValue, c.text);
    }
}

// These sources are compiled and not run. Parentheses must be balanced and hold something, and the
// privileges clause must be complete and end the statement.
TEST(AdministratorShellCompile, ParenthesesHoldOneText) {
    struct Case {
        const char* source;
        bool compiles;
    };
    const Case cases[] = {
        {"do shell script (quoted form of \"/a\") & \" \" & (quoted form of \"b\") with administrator privileges",
         true},
        {"do shell script (\"echo a\")", true},
        {"do shell script (quoted form of \"/a\" with administrator privileges", false},
        {"do shell script quoted form of \"/a\") with administrator privileges", false},
        {"do shell script () with administrator privileges", false},
        {"do shell script \"echo a\" with administrator", false},
        {"do shell script \"echo a\" with administrator privileges and more", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(ns::AppleScript::withSource(c.source) != nullptr, c.compiles);
    }
}

} // namespace
