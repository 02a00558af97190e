/*
 * Checks how the simulated version is parsed from the environment and how versions compare.
 * Parsing cases run in child processes, while the comparison uses the in-process override.
 */
#include <Availability/Availability.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The environment is read once per process, so each value is tried in a child of its own.
TEST(Availability, VersionFromTheEnvironment) {
    struct Case {
        const char* value; // null: unset
        ns::OperatingSystemVersion expected;
    };
    const Case cases[] = {
        {nullptr, {12, 0, 0}}, {"10.14", {10, 14, 0}},    {"10.15.7", {10, 15, 7}},
        {"11", {11, 0, 0}},    {"10.x", {12, 0, 0}},      {"", {12, 0, 0}},
        {"-1.2", {12, 0, 0}},  {"10.14.1.2", {12, 0, 0}}, {"10.13abc", {12, 0, 0}},
    };
    for (const auto& c : cases) {
        // The child changes its own environment, then asks for the version and exits with 0 only
        // on a match. A forked child inherits a version already cached by the parent, so the
        // parent must not ask for one before this test.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("OVREL_SIM_MACOS_VERSION", c.value, 1);
                else
                    unsetenv("OVREL_SIM_MACOS_VERSION");
                auto v = ns::operatingSystemVersion();
                bool same = v.majorVersion == c.expected.majorVersion && v.minorVersion == c.expected.minorVersion &&
                            v.patchVersion == c.expected.patchVersion;
                std::exit(same ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}

TEST(Availability, AtLeastComparesFieldByField) {
    ns::testing::setOperatingSystemVersion(ns::OperatingSystemVersion{10, 14, 6});
    EXPECT_TRUE(ns::isOperatingSystemAtLeast({10, 14, 0}));
    EXPECT_TRUE(ns::isOperatingSystemAtLeast({10, 14, 6}));
    // A larger major version decides at once, so 10.14.6 passes against 9.99.99 although its other
    // fields are smaller.
    EXPECT_TRUE(ns::isOperatingSystemAtLeast({9, 99, 99}));
    EXPECT_FALSE(ns::isOperatingSystemAtLeast({10, 15, 0}));
    EXPECT_FALSE(ns::isOperatingSystemAtLeast({10, 14, 7}));
    EXPECT_FALSE(ns::isOperatingSystemAtLeast({11, 0, 0}));
    // Removes the process-wide override so that it does not leak into later tests.
    ns::testing::setOperatingSystemVersion(std::nullopt);
}

} // namespace
