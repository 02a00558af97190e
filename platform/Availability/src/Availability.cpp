/*
 * Answers version queries from a test override when one is set, else from the parsed environment
 * value. One mutex guards the override, and comparisons go through the same getter, so they follow
 * it too.
 */
#include <Availability/Availability.h>

#include <Foundation/Locks.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace ns {

namespace {

constexpr OperatingSystemVersion kDefaultVersion{12, 0, 0};

Lock versionMutex;
std::optional<OperatingSystemVersion> overridden OVREL_GUARDED_BY(versionMutex);

// "major[.minor[.patch]]" with nothing after it; anything else keeps the default.
OperatingSystemVersion parse(const char* text) {
    if (!text)
        return kDefaultVersion;
    OperatingSystemVersion v;
    int used = 0;
    // Each %n stores the offset reached so far: "10.14" leaves used at 5, the terminator, while
    // "10." leaves it at 2, on the dot, and is rejected below.
    int fields =
        std::sscanf(text, "%d%n.%d%n.%d%n", &v.majorVersion, &used, &v.minorVersion, &used, &v.patchVersion, &used);
    if (fields < 1 || text[used] != '\0' || v.majorVersion < 0 || v.minorVersion < 0 || v.patchVersion < 0)
        return kDefaultVersion;
    return v;
}

OperatingSystemVersion fromEnvironment() {
    static const OperatingSystemVersion version = parse(std::getenv("OVREL_SIM_MACOS_VERSION"));
    return version;
}

} // namespace

OperatingSystemVersion operatingSystemVersion() {
    ns::LockGuard lock(versionMutex);
    // The argument is evaluated even under an override, so the first call fixes the environment's
    // value.
    return overridden.value_or(fromEnvironment());
}

bool isOperatingSystemAtLeast(OperatingSystemVersion version) {
    auto v = operatingSystemVersion();
    // Compares field by field as numbers, so 10.9 ranks below 10.14.
    return std::tie(v.majorVersion, v.minorVersion, v.patchVersion) >=
           std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

namespace testing {
void setOperatingSystemVersion(std::optional<OperatingSystemVersion> version) {
    ns::LockGuard lock(versionMutex);
    overridden = version;
}
} // namespace testing

} // namespace ns
