#include <AppKit/NSRunningApplication.h>
#include <AppKit/NSWorkspace.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ns {

namespace {

Lock appsMutex;
std::vector<RunningApplicationRef> apps OVREL_GUARDED_BY(appsMutex);
std::vector<std::string> terminated OVREL_GUARDED_BY(appsMutex);
bool loaded OVREL_GUARDED_BY(appsMutex) = false;

void loadLocked() OVREL_REQUIRES(appsMutex) {
    if (loaded)
        return;
    loaded = true;
    const char* list = std::getenv("OVREL_SIM_RUNNING_APPS");
    if (!list)
        return;
    std::stringstream in(list);
    std::string id;
    while (std::getline(in, id, ','))
        if (!id.empty())
            apps.push_back(std::make_shared<RunningApplication>(id, 0, id));
}

// Call this without appsMutex: observers run on the calling thread and may query the registry,
// which would otherwise deadlock.
void postWorkspace(const char* name, const std::string& bundleIdentifier) {
    Workspace::sharedWorkspace().notificationCenter().post(name, nullptr,
                                                           {{NSApplicationBundleIdentifierKey, bundleIdentifier}});
}

void journal(const std::string& line) {
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

} // namespace

RunningApplication::RunningApplication(std::string bundleIdentifier, int processIdentifier, std::string localizedName)
    : bundleIdentifier_(std::move(bundleIdentifier)), processIdentifier_(processIdentifier),
      localizedName_(std::move(localizedName)) {}

std::vector<RunningApplicationRef>
RunningApplication::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
    ns::LockGuard lock(appsMutex);
    loadLocked();
    std::vector<RunningApplicationRef> out;
    for (const auto& a : apps)
        if (a->bundleIdentifier() == bundleIdentifier)
            out.push_back(a);
    return out;
}

bool RunningApplication::isTerminated() const {
    ns::LockGuard lock(appsMutex);
    return std::none_of(apps.begin(), apps.end(), [this](const RunningApplicationRef& a) { return a.get() == this; });
}

bool RunningApplication::forceTerminate() {
    {
        ns::LockGuard lock(appsMutex);
        auto it =
            std::find_if(apps.begin(), apps.end(), [this](const RunningApplicationRef& a) { return a.get() == this; });
        if (it == apps.end())
            return false;
        apps.erase(it);
        terminated.push_back(bundleIdentifier_);
    }
    journal("forceTerminate " + bundleIdentifier_);
    postWorkspace(NSWorkspaceDidTerminateApplicationNotification, bundleIdentifier_);
    return true;
}

std::vector<RunningApplicationRef> Workspace::runningApplications() const {
    ns::LockGuard lock(appsMutex);
    loadLocked();
    return apps;
}

Workspace& Workspace::sharedWorkspace() {
    static Workspace* workspace = new Workspace(); // outlives every static that may post at exit
    return *workspace;
}

bool Workspace::openURL(const std::string& url) {
    if (url.find(':') == std::string::npos)
        return false;
    {
        ns::LockGuard lock(mutex_);
        opened_.push_back(url);
    }
    journal("openURL " + url);
    return true;
}

std::vector<std::string> Workspace::openedURLs() const {
    ns::LockGuard lock(mutex_);
    return opened_;
}

namespace testing {

RunningApplicationRef launchApplication(const std::string& bundleIdentifier, int processIdentifier,
                                        const std::string& name) {
    auto app = std::make_shared<RunningApplication>(bundleIdentifier, processIdentifier,
                                                    name.empty() ? bundleIdentifier : name);
    {
        ns::LockGuard lock(appsMutex);
        loadLocked();
        apps.push_back(app);
    }
    postWorkspace(NSWorkspaceDidLaunchApplicationNotification, bundleIdentifier);
    return app;
}

void terminateApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplicationRef> gone;
    {
        ns::LockGuard lock(appsMutex);
        loadLocked();
        for (const auto& a : apps)
            if (a->bundleIdentifier() == bundleIdentifier)
                gone.push_back(a);
        std::erase_if(apps, [&](const RunningApplicationRef& a) { return a->bundleIdentifier() == bundleIdentifier; });
    }
    for (size_t i = 0; i < gone.size(); ++i)
        postWorkspace(NSWorkspaceDidTerminateApplicationNotification, bundleIdentifier);
}

void resetRunningApplications() {
    ns::LockGuard lock(appsMutex);
    apps.clear();
    terminated.clear();
    loaded = false;
}

std::vector<std::string> forceTerminated() {
    ns::LockGuard lock(appsMutex);
    return terminated;
}

} // namespace testing
} // namespace ns
