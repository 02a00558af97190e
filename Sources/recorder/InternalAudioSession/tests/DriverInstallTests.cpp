// Installing the loopback driver through an administrator shell command: the script text, and what reaches the
// installer from folders with hostile names.
#include "recorder/InternalAudioSession/DriverInstallScript.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "ZovovereZuv/InternalAudio.h"

#include <AppleScript/NSAppleScript.h>
#include <CoreAudio/AudioWorld.h>

#include <TestSupport/Files.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, so a newline inside a recorded path survives the comparison.
std::string slurp(const fs::path& path) {
    auto bytes = testsupport::readFile(path);
    return {bytes.begin(), bytes.end()};
}

// Folder names that would change a command built by pasting text into a shell line.
const std::string kHostileNames[] = {
    "plain",
    "with spaces",
    "it's",
    "say \"hi\"",
    "back\\slash",
    "$(touch CANARY)",
    "`touch CANARY`",
    "line\nbreak",
    "'; touch CANARY; '",
    "\\\"' & \" & (quoted form of \"x\") & \"",
};

// Two layers of quoting meet here. The builder escapes just what ends or alters an AppleScript
// string literal: /x"y/i becomes /x\"y/i and /x\y/d becomes /x\\y/d. Shell characters such as $(
// and ' stay as they are, because "quoted form of" quotes them for the shell when the script runs.
TEST(DriverInstallScript, PathsAreScriptLiteralsInQuotedForm) {
    struct Case {
        const char* installer;
        const char* driver;
        const char* script;
    };
    const Case cases[] = {
        {"/a/install_ovrel_bgm.sh", "/a/Ovrel Background Music Device.driver",
         R"(do shell script (quoted form of "/a/install_ovrel_bgm.sh") & " " & (quoted form of "/a/Ovrel Background Music Device.driver") with administrator privileges)"},
        {R"(/x"y/i)", R"(/x\y/d)",
         R"(do shell script (quoted form of "/x\"y/i") & " " & (quoted form of "/x\\y/d") with administrator privileges)"},
        {"/it's/i", "/$(id)/`id`",
         R"(do shell script (quoted form of "/it's/i") & " " & (quoted form of "/$(id)/`id`") with administrator privileges)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildInstallScript(c.installer, c.driver), c.script);
    }
}

// Runs the installation against throwaway program folders under scratch, with the administrator
// prompt answered by the test instead of a person.
class DriverInstall : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = testsupport::tempDir("ovrel-driver-install");
        // The working-directory test compares the whole list of executed scripts, so earlier tests
        // must leave nothing in it.
        ns::testing::resetAppleScripts();
    }
    void TearDown() override {
        // The answer outlives the fixture object, so it is withdrawn here rather than left to the
        // next test.
        ns::testing::setAdministratorPromptAnswer(std::nullopt);
        fs::remove_all(scratch);
    }

    // A program folder named `name` with an installer that records how many arguments it got and the first.
    fs::path fakeProgramFolder(const std::string& name) {
        // The name must be a single path component: the installer writes to "..", which is scratch
        // only when the folder sits directly below it.
        const fs::path dir = scratch / name;
        fs::create_directories(dir / "Ovrel Background Music Device.driver" / "Contents");
        const fs::path installer = dir / "install_ovrel_bgm.sh";
        // The script finds its folder through $0, so the results land in scratch/count and
        // scratch/first whatever the shell's working directory is. printf '%s' adds no newline,
        // which lets the tests compare the contents exactly. The stream is a temporary, so the
        // file is closed before it is run.
        std::ofstream(installer) << "#!/bin/sh\nprintf '%s' \"$#\" > \"$(dirname -- \"$0\")/../count\"\n"
                                 << "printf '%s' \"$1\" > \"$(dirname -- \"$0\")/../first\"\necho done\n";
        ::chmod(installer.c_str(), 0755);
        return dir;
    }

    // Runs the installation with standard output captured; the printed lines.
    static std::vector<std::string> install(const fs::path& dir, bool& installed) {
        ::testing::internal::CaptureStdout();
        // The success flag goes out through the reference because the return value carries the
        // printed lines.
        installed = OvrelInternalAudio::installOvrelAudioDriverFrom(dir);
        return testsupport::splitLines(::testing::internal::GetCapturedStdout());
    }

    fs::path scratch;
};

// The count catches a path that was split: unquoted, the driver's name alone would break at its
// spaces into four words. The first argument then shows that the path arrived unaltered.
TEST_F(DriverInstall, TheInstallerGetsTheDriverPathAsItsOneArgumentWhateverTheFolderIsCalled) {
    ns::testing::setAdministratorPromptAnswer(true);
    for (const auto& name : kHostileNames) {
        SCOPED_TRACE(name);
        // Without removing the previous round's results, an installer that did not run could still
        // pass on them.
        fs::remove(scratch / "count");
        fs::remove(scratch / "first");
        const fs::path dir = fakeProgramFolder(name);
        bool installed = false;
        const auto lines = install(dir, installed);
        EXPECT_TRUE(installed);
        EXPECT_EQ(lines, std::vector<std::string>{"Install successful: done"});
        EXPECT_EQ(slurp(scratch / "count"), "1");
        EXPECT_EQ(slurp(scratch / "first"), (dir / "Ovrel Background Music Device.driver").string());
        // A command run out of a folder name would create a file called exactly CANARY. Folders
        // such as "$(touch CANARY)" merely contain the word, so comparing whole file names does
        // not trip over them. The relative path could land in scratch or in the working directory,
        // hence the second check below.
        for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
            EXPECT_NE(entry.path().filename(), "CANARY") << entry.path();
        }
        EXPECT_FALSE(fs::exists("CANARY"));
        fs::remove_all(dir);
    }
}

TEST_F(DriverInstall, ADeniedPromptInstallsNothing) {
    ns::testing::setAdministratorPromptAnswer(false);
    bool installed = true;
    const auto lines = install(fakeProgramFolder("app"), installed);
    EXPECT_FALSE(installed);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Install failed! ")) << lines.front();
    // The error dictionary is printed over several lines, so they are joined again before
    // searching for its entries.
    const std::string all = [&] {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        return text;
    }();
    EXPECT_NE(all.find("User canceled."), std::string::npos) << all;
    // -128 is AppleScript's error number for a cancelled request.
    EXPECT_NE(all.find("-128"), std::string::npos) << all;
    // The installer's first action is to write this file, so its absence shows that the installer
    // did not run.
    EXPECT_FALSE(fs::exists(scratch / "count"));
}

TEST_F(DriverInstall, AFailingInstallerIsReportedAsAFailure) {
    ns::testing::setAdministratorPromptAnswer(true);
    const fs::path dir = fakeProgramFolder("broken");
    // Rewriting the file keeps its mode, so it remains executable and the failure comes from exit
    // status 1, not from a missing permission.
    std::ofstream(dir / "install_ovrel_bgm.sh") << "#!/bin/sh\necho 'no space left' >&2\nexit 1\n";
    bool installed = true;
    const auto lines = install(dir, installed);
    EXPECT_FALSE(installed);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Install failed! "));
}

// The installer and driver the build puts beside the programs, from a folder with a hostile name, into the
// simulated audio system's plug-in folder: the loopback device appears.
TEST_F(DriverInstall, TheRealInstallerMakesTheLoopbackDeviceAppear) {
    const fs::path built = fs::path(DRIVER_DIR);
    const fs::path dir = scratch / "it's \"$(touch CANARY)\"";
    fs::create_directories(dir);
    fs::copy(built / "install_ovrel_bgm.sh", dir / "install_ovrel_bgm.sh");
    // The driver is a bundle, that is a directory tree, so a plain copy would not bring its
    // contents.
    fs::copy(built / "Ovrel Background Music Device.driver", dir / "Ovrel Background Music Device.driver",
             fs::copy_options::recursive);
    const fs::path plugins = scratch / "plugins";
    ::setenv("OVREL_SIM_AUDIO_PLUGINS", plugins.c_str(), 1);
    // The world starts with speakers alone; the assertion below confirms that the loopback device
    // is absent, or its presence at the end would prove nothing.
    halsim::AudioWorld::shared().resetFromJSON(R"({"devices": [{"uid": "Speakers", "output": [2]}]})");
    ASSERT_FALSE(InternalAudio::ovrelPassThruDeviceInstalled());

    ns::testing::setAdministratorPromptAnswer(true);
    bool installed = false;
    const auto lines = install(dir, installed);
    EXPECT_TRUE(installed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().starts_with("Install successful: installed Ovrel Background Music Device.driver"))
        << lines.front();
    // The world is told to look at its plug-in folder again before the device is expected.
    halsim::AudioWorld::shared().rescanPlugIns();
    EXPECT_TRUE(InternalAudio::ovrelPassThruDeviceInstalled());
    EXPECT_FALSE(fs::exists(scratch / "CANARY"));
    ::unsetenv("OVREL_SIM_AUDIO_PLUGINS");
    // The world is shared by the whole process, so the speakers-only setup must not reach later
    // tests.
    halsim::AudioWorld::shared().resetToBuiltInDefault();
}

// The public form looks only beside the running program, whatever the working directory holds.
TEST_F(DriverInstall, TheProgramsOwnFolderIsUsedNotTheWorkingDirectory) {
    // A complete, working installer is put in the working directory, so a lookup there would find
    // something to run and the recorded script would name this folder.
    const fs::path cwd = fakeProgramFolder("cwd");
    const auto previous = fs::current_path();
    fs::current_path(cwd);
    ns::testing::setAdministratorPromptAnswer(false); // record the script, run nothing
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(OvrelInternalAudio::sudoInstallOvrelAudioDriver());
    ::testing::internal::GetCapturedStdout();
    // The working directory belongs to the process and must be restored before TearDown deletes
    // this folder.
    fs::current_path(previous);
    const auto own = fs::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(ns::testing::executedAppleScripts(),
              std::vector<std::string>{buildInstallScript((own / "install_ovrel_bgm.sh").string(),
                                                          (own / "Ovrel Background Music Device.driver").string())});
}

} // namespace
