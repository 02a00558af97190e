/*
 * Checks the splitter and the quoting function against the machine's own sh, so the expected words
 * come from a real shell and not from a hand-written table. wordsOfRealShell starts sh with its
 * output on a pipe and cuts the bytes it reads into words. The first two tests compare that result
 * with splitShellWords, directly and after shellQuoted. The last test needs no shell: it lists
 * lines for which splitShellWords must return nothing.
 */
#include "ShellWords.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// The words a real shell makes of the line: it prints each argument followed by a zero byte.
std::vector<std::string> wordsOfRealShell(const std::string& line) {
    int out[2];
    if (pipe(out) != 0)
        return {"<pipe failed>"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // "set --" keeps empty words, which a plain "for w in" would drop.
    std::string command = "set -- " + line + "; for w in \"$@\"; do printf '%s\\0' \"$w\"; done";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading. While any write end is open, read
    // blocks and never reports the end of the data.
    close(out[1]);
    std::string bytes;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, size_t(n));
    close(out[0]);
    // When the spawn failed, pid was never set to a child, so this return has to come before
    // waitpid.
    if (rc != 0)
        return {"<sh did not start>"};
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> words;
    std::size_t start = 0;
    // A zero byte ends a word, so empty words survive: "echo ''" arrives as "echo", zero, zero and
    // gives {"echo", ""}.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') {
            words.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    return words;
}

TEST(ShellWords, SplitsAsARealShellDoes) {
    const char* lines[] = {
        "open -b com.example.app",
        "open -b 'a b  c'",
        "echo \"x \\\"y\\\" \\\\ z\"",
        "a\\ b c",
        "'it'\\''s'",
        "echo ''",
        "x''y \"\"z",
        "  lead   trail  ",
        "echo 'semi;colon|pipe$(x)`y`'",
        "tab\tseparated",
    };
    for (const char* line : lines) {
        auto ours = asx::splitShellWords(line);
        // ASSERT leaves the test here when nothing was returned, so the dereference below never
        // meets an empty optional.
        ASSERT_TRUE(ours) << line;
        EXPECT_EQ(*ours, wordsOfRealShell(line)) << line;
    }
}

TEST(ShellWords, QuotedFormIsOneWordForAnyText) {
    const std::string texts[] = {"",     "plain",       "a b",    "it's",     "''",        "$(touch /tmp/x)",
                                 "`id`", "back\\slash", "\"dq\"", "semi;c|p", "new\nline", "\xC3\xBC",
                                 "-b"};
    for (const auto& text : texts) {
        std::string line = "open -b " + asx::shellQuoted(text);
        // The line really runs in sh. If quoting let $(touch /tmp/x) through, the shell would
        // replace it with the command's output and the third word would differ.
        EXPECT_EQ(wordsOfRealShell(line), (std::vector<std::string>{"open", "-b", text})) << text;
        auto ours = asx::splitShellWords(line);
        ASSERT_TRUE(ours) << text;
        EXPECT_EQ(*ours, (std::vector<std::string>{"open", "-b", text})) << text;
    }
}

// The same characters are accepted in the tests above when single quotes hold them. Here they
// stand bare, or inside double quotes where $ still expands, or a quote or backslash is left
// unfinished.
TEST(ShellWords, RefusesWhatWouldNeedAShell) {
    const char* lines[] = {"a; b",       "a | b", "echo $(x)",  "echo `x`",   "a && b",      "a > f",
                           "echo $HOME", "'open", "\"open",     "a\nb",       "echo \"$x\"", "ls *",
                           "echo ~",     "a\\",   "(subshell)", "echo {a,b}", "# comment",   "!"};
    for (const char* line : lines)
        EXPECT_FALSE(asx::splitShellWords(line)) << line;
}

} // namespace
