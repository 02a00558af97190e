#include "recorder/InternalAudioSession/DriverInstallScript.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "ZovovereZuv/PrintPlainLine.h"

#include <AppleScript/NSAppleScript.h>
#include <Foundation/QueueRole.h>

#include <system_error>

namespace {

constexpr const char* kInstallerName = "install_ovrel_bgm.sh";
constexpr const char* kDriverName = "Ovrel Background Music Device.driver";

// The error information as the platform prints a dictionary.
std::string describe(const ns::UserInfo& errorInfo) {
    std::string text = "{";
    for (const auto& [key, value] : errorInfo) {
        text += "\n    " + key + " = \"" + value + "\";";
    }
    return text + "\n}";
}

} // namespace

bool OvrelInternalAudio::sudoInstallOvrelAudioDriver() {
    // The program's own directory: never the working directory, argv[0] or the environment, which whoever starts
    // us controls.
    std::error_code error;
    const auto executable = std::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        printPlainLine("Install failed! ");
        return false;
    }
    return installOvrelAudioDriverFrom(executable.parent_path());
}

bool OvrelInternalAudio::installOvrelAudioDriverFrom(const std::filesystem::path& directory) {
    dispatch::mainThread.assertCurrent();
    const auto script = ns::AppleScript::withSource(
        buildInstallScript((directory / kInstallerName).string(), (directory / kDriverName).string()));
    if (!script) {
        printPlainLine("Install failed! ");
        return false;
    }
    ns::UserInfo errorInfo;
    // Blocks until the administrator prompt is answered and the installer has finished.
    if (const auto result = script->executeAndReturnError(&errorInfo)) {
        printPlainLine("Install successful: " + result->stringValue.value_or(""));
        return true;
    }
    printPlainLine("Install failed! " + (errorInfo.empty() ? std::string() : describe(errorInfo)));
    return false;
}
