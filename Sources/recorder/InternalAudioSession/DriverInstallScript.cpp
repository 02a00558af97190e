/*
 * Quotes each path twice over: as a literal for AppleScript, then through `quoted form of` for the
 * shell that runs the command.
 */
#include "recorder/InternalAudioSession/DriverInstallScript.h"

#include <AppleScript/AppleScriptStringLiteral.h>

std::string buildInstallScript(const std::string& installerPath, const std::string& driverPath) {
    return "do shell script (quoted form of " + ns::appleScriptStringLiteral(installerPath) +
           ") & \" \" & (quoted form of " + ns::appleScriptStringLiteral(driverPath) +
           ") with administrator privileges";
}
