#pragma once
// The administrator shell command that installs the loopback driver.

#include <string>

// `do shell script (quoted form of "<installer>") & " " & (quoted form of "<driver>") with administrator
// privileges`, each path written as a script string literal: the shell never parses path text, so every path
// reaches the installer as its one argument whatever characters it holds.
std::string buildInstallScript(const std::string& installerPath, const std::string& driverPath);
