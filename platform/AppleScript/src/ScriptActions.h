#pragma once
// What the script host does on the desktop: raising windows, naming processes, activating applications.

#include <optional>
#include <string>

namespace asx {

struct ActionResult {
    std::optional<std::string> value;
    std::optional<std::string> error; // set when the action failed
};

// Raises the front window of the application or process `owner` (its window named `window` when given).
ActionResult raiseWindow(const std::string& addressedTo, const std::string& owner,
                         const std::optional<std::string>& window);
// The identifier of the process; an error when there is no such process.
ActionResult bundleIdentifierOfProcess(long pid);
// Raises every on-screen window of the application with that identifier, keeping their order, and focuses
// the front one.
ActionResult activateApplication(const std::string& bundleIdentifier);

} // namespace asx
