#pragma once
// What `do shell script ... with administrator privileges` does on this host: the administrator prompt, answered
// as configured, and the program the command line names, run directly (no shell) as the current user.

#include <optional>
#include <string>
#include <vector>

namespace asx {

// The answer to the administrator prompt: the test's choice, else OVREL_SIM_ADMIN_PROMPT ("allow", the default,
// or "deny"). Each prompt appends "appleScript administrator prompt allowed|denied" to OVREL_SIM_JOURNAL.
bool answerAdministratorPrompt();
void setAdministratorPromptAnswer(std::optional<bool> allow);

struct ProgramResult {
    std::string output; // standard output, without its last line break
    std::string errorOutput;
    int exitStatus = 0;
};

// Runs argv[0], which must be an absolute path, with exactly these arguments and the process's environment, and
// waits for it. Blocks the caller until the program ends.
ProgramResult runProgram(const std::vector<std::string>& argv);

} // namespace asx
