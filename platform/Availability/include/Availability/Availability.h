#pragma once
// The version of the desktop system the recorder believes it runs on. Linux has no such version: it is
// simulated, read once from OVREL_SIM_MACOS_VERSION ("10.14", "10.15.7", ...) and 12.0 by default, so that
// every feature that needs a newer system is present unless a test asks otherwise.

#include <optional>

namespace ns {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};

OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeast(OperatingSystemVersion version);

namespace testing {
// Replaces the simulated version until called again with nothing.
void setOperatingSystemVersion(std::optional<OperatingSystemVersion> version);
} // namespace testing

} // namespace ns
