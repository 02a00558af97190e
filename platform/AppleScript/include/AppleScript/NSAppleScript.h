#pragma once
// Scripts in the platform's scripting language, as far as the recorder writes them. Linux has no such
// language: a small host of ours runs exactly these statement shapes and acts through X11, never through a
// shell:
//
//   tell application "<A>" ... end tell                 a block addressed to A
//     set index of window "<W>" to 1                    (in a block of A) raise A's window named W
//     set <v> to bundle identifier of first process whose unix id is <N>
//                                                       (in a block of "System Events") the process's
//                                                       identifier: WM_CLASS instance of one of its windows,
//                                                       else its command name
//   tell application "System Events" to tell process "<P>" to perform action "AXRaise" [of window "<W>"]
//                                                       raise P's front window, or its window named W
//   delay <seconds>
//   do shell script <text> [& <text> ...]               texts are literals, variables or `quoted form of`
//                                                       either; the command line is split into words as a
//                                                       shell would (quotes and backslashes, no expansion)
//                                                       and only "echo <words>" (its words are the result)
//                                                       and "open -b <identifier>" (raise and focus that
//                                                       application's windows) are run; a text may stand in
//                                                       parentheses
//   do shell script <text> [& <text> ...] with administrator privileges
//                                                       the administrator prompt is answered as configured
//                                                       (OVREL_SIM_ADMIN_PROMPT "allow", the default, or "deny",
//                                                       or testing::setAdministratorPromptAnswer); denied, the
//                                                       run fails with -128 "User canceled."; allowed, "echo"
//                                                       as above, or the program named by an absolute path runs
//                                                       directly (no shell) as the current user with the other
//                                                       words as its arguments: the result is its standard
//                                                       output, a non-zero exit status the error number with
//                                                       its standard error as the message
//
// Windows are found by the owner name and title the window list gives (CoreGraphics). Every raise and
// activation is appended to the file OVREL_SIM_JOURNAL ("appleScript raise <number>", "appleScript activate
// <identifier>"), and every administrator prompt ("appleScript administrator prompt allowed|denied"). Any other
// shape cannot be created.

#include <Foundation/Error.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ns {

// Keys of the error information of a failed run.
inline constexpr const char* NSAppleScriptErrorMessage = "NSAppleScriptErrorMessage";
inline constexpr const char* NSAppleScriptErrorNumber = "NSAppleScriptErrorNumber";

struct AppleEventDescriptor {
    // The result as text; nothing when the result is not text (or there is none).
    std::optional<std::string> stringValue;
};

class AppleScript {
public:
    // Null when the source is not a script this host can run.
    static std::shared_ptr<AppleScript> withSource(const std::string& source);
    ~AppleScript();

    // Runs the statements in order; the result is that of the last one run. When a statement fails the
    // run stops there: nothing is returned and errorInfo (when given) holds the message and number.
    std::optional<AppleEventDescriptor> executeAndReturnError(UserInfo* errorInfo);

    const std::string& source() const { return source_; }

    struct Program;

private:
    AppleScript(std::string source, std::unique_ptr<Program> program);
    std::string source_;
    std::unique_ptr<Program> program_;
};
using AppleScriptRef = std::shared_ptr<AppleScript>;

namespace testing {
// Sources of the scripts run since the last reset, in order.
std::vector<std::string> executedAppleScripts();
void resetAppleScripts();
// How the administrator prompt is answered: allow, deny, or (none) as OVREL_SIM_ADMIN_PROMPT says.
void setAdministratorPromptAnswer(std::optional<bool> allow);
} // namespace testing

} // namespace ns
