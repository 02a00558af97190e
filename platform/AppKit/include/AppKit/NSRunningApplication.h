#pragma once
// Running applications, as a simulated registry: Linux has no application bundles. The registry starts with
// the bundle identifiers listed (comma-separated) in OVREL_SIM_RUNNING_APPS, and tests launch and terminate
// applications through ns::testing. Terminating one removes it and posts the workspace's notification;
// nothing outside this process is touched.

#include <memory>
#include <string>
#include <vector>

namespace ns {

class RunningApplication {
public:
    RunningApplication(std::string bundleIdentifier, int processIdentifier, std::string localizedName);

    static std::vector<std::shared_ptr<RunningApplication>>
    runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);

    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    int processIdentifier() const { return processIdentifier_; }
    const std::string& localizedName() const { return localizedName_; }
    bool isTerminated() const;

    // True when the application was running and is now gone.
    bool forceTerminate();
    bool terminate() { return forceTerminate(); }

private:
    std::string bundleIdentifier_;
    int processIdentifier_;
    std::string localizedName_;
};
using RunningApplicationRef = std::shared_ptr<RunningApplication>;

namespace testing {
// Adds an application and posts the workspace's launch notification.
RunningApplicationRef launchApplication(const std::string& bundleIdentifier, int processIdentifier = 0,
                                        const std::string& name = {});
// Removes the applications of that identifier (posting the terminate notification for each).
void terminateApplications(const std::string& bundleIdentifier);
// Empties the registry so that the next use reads OVREL_SIM_RUNNING_APPS again; forgets the journal of
// terminations.
void resetRunningApplications();
// Bundle identifiers of the applications terminated through forceTerminate, in order.
std::vector<std::string> forceTerminated();
} // namespace testing

} // namespace ns
