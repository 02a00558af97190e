#include "recorder/InternalAudioSession/DriverInstallScript.h"

std::string appleScriptStringLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string buildInstallScript(const std::string& installerPath, const std::string& driverPath) {
    return "do shell script (quoted form of " + appleScriptStringLiteral(installerPath) +
           ") & \" \" & (quoted form of " + appleScriptStringLiteral(driverPath) + ") with administrator privileges";
}
