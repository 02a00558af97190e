#include <ApplicationServices/AXTrust.h>

#include <Foundation/Locks.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

ns::Lock trustMutex;
std::optional<bool> overridden OVREL_GUARDED_BY(trustMutex);
std::atomic<int> prompts{0};

bool trustedFromEnvironment() {
    const char* v = std::getenv("OVREL_SIM_ACCESSIBILITY");
    return !(v && (std::strcmp(v, "denied") == 0 || std::strcmp(v, "untrusted") == 0));
}

bool trusted() {
    ns::LockGuard lock(trustMutex);
    return overridden.value_or(trustedFromEnvironment());
}

void journal(const char* line) {
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file when the call returns.
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

} // namespace

const CFStringRef& AXTrustedCheckOptionPromptKey() {
    static const CFStringRef key = CFStringCreate("AXTrustedCheckOptionPrompt");
    return key;
}

Boolean AXIsProcessTrusted() {
    return trusted();
}

Boolean AXIsProcessTrustedWithOptions(const CFDictionaryRef& options) {
    bool isTrusted = trusted();
    if (!isTrusted && options) {
        auto prompt = CFCast<CFBoolean>(CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt));
        if (prompt && CFBooleanGetValue(prompt)) {
            ++prompts;
            journal("prompt accessibility");
        }
    }
    return isTrusted;
}

namespace ax::testing {

void setProcessTrusted(std::optional<bool> isTrusted) {
    ns::LockGuard lock(trustMutex);
    overridden = isTrusted;
}

int promptCount() {
    return prompts.load();
}

void resetPrompts() {
    prompts = 0;
}

} // namespace ax::testing
