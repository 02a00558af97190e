// Whole internal-audio recordings on the simulated world, each in a process of its own: an application plays a
// 1 kHz tone to the default output at half volume, the microphone hears a 300 Hz tone and the echo of what the
// speakers played. The session's pipeline must keep the system sound at the pass-through's gain, keep the voice and
// remove the echo; teardown, or the next start after a kill, must give the world back.
#include <TestSupport/ChildProcess.h>
#include <TestSupport/Files.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kAppAmplitude = 0.4;
constexpr double kSpeakerVolume = 0.5;
constexpr double kVoiceAmplitude = 0.1;
constexpr double kEchoGain = 0.5;

json world(double rate) {
    return {
        {"devices",
         {{{"uid", "BuiltInSpeakerDevice"},
           {"name", "Built-in Output"},
           {"manufacturer", "Apple Inc."},
           {"modelUID", "Built-in Output:Apple Inc."},
           {"transport", "bltn"},
           {"output", {2}},
           {"sampleRate", rate},
           {"sampleRates", {44100, 48000}},
           {"volume", kSpeakerVolume}},
          {{"uid", "BuiltInMicrophoneDevice"},
           {"name", "Built-in Microphone"},
           {"manufacturer", "Apple Inc."},
           {"transport", "bltn"},
           {"input", {1}},
           {"sampleRate", rate},
           {"sampleRates", {44100, 48000}},
           {"signal", {{"type", "tone"}, {"frequency", 300}, {"amplitude", kVoiceAmplitude}}},
           {"echo", {{"from", "BuiltInSpeakerDevice"}, {"delay", 0.02}, {"gain", kEchoGain}}}},
          {{"uid", "OvrelBGMDevice"},
           {"kind", "loopback"},
           {"version", 4},
           {"sampleRate", rate},
           {"sampleRates", {44100, 48000}}}}},
        {"defaultOutput", "BuiltInSpeakerDevice"},
        {"defaultInput", "BuiltInMicrophoneDevice"},
        {"apps",
         {{{"bundleID", "com.example.player"},
           {"signal", {{"type", "tone"}, {"frequency", 1000}, {"amplitude", kAppAmplitude}}}}}},
    };
}

double dB(double ratio) {
    return 20 * std::log10(ratio);
}

struct WorldState {
    std::string defaultOutput;
    std::size_t aggregates = 0;
    bool loopbackCanBeDefault = false;
};

WorldState read(const fs::path& file) {
    std::ifstream in(file);
    const auto w = json::parse(in);
    WorldState state{w["defaultOutput"], w["aggregates"].size(), false};
    for (const auto& d : w["devices"]) {
        if (d.value("kind", "") == "loopback") {
            state.loopbackCanBeDefault = d.value("canBeDefault", false);
        }
    }
    return state;
}

class InternalAudioRun : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = testsupport::tempDir("ovrel-internal-audio-run");
        worldFile = scratch / "world.json";
        std::ofstream(worldFile) << world(44100).dump(2);
        ::setenv("OVREL_SIM_AUDIO_WORLD", worldFile.c_str(), 1);
        ::setenv("OVREL_SIM_AUDIO_PLUGINS", (scratch / "plugins").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("OVREL_SIM_AUDIO_WORLD");
        ::unsetenv("OVREL_SIM_AUDIO_PLUGINS");
        ::unsetenv("INTERNAL_AUDIO_AEC_TYPE");
        fs::remove_all(scratch);
    }

    // One recording of a few seconds with the echo-cancellation type; the child's report.
    json record(double rate, const char* aecType) {
        std::ofstream(worldFile) << world(rate).dump(2);
        ::setenv("INTERNAL_AUDIO_AEC_TYPE", aecType, 1);
        const auto result = runChild(RUN_CHILD, {"run", "3"});
        EXPECT_EQ(result.status, 0) << result.err;
        for (const auto& line : testsupport::splitLines(result.out)) {
            if (line.starts_with("{")) {
                return json::parse(line);
            }
        }
        ADD_FAILURE() << "no report: " << result.out << result.err;
        return json::object();
    }

    void expectEchoRemovedAndWorldBack(double rate);

    fs::path scratch, worldFile;
};

TEST_F(InternalAudioRun, TheEchoOfSystemSoundLeavesTheMicrophoneAndTeardownGivesTheWorldBack) {
    // At 48 kHz the play-through moves the loopback device, and with it the aggregate, to its own 44.1 kHz.
    for (const double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        expectEchoRemovedAndWorldBack(rate);
    }
}

void InternalAudioRun::expectEchoRemovedAndWorldBack(double rate) {
    const json plain = record(rate, "none");
    ASSERT_FALSE(plain.contains("error")) << plain;
    WorldState after = read(worldFile);
    EXPECT_EQ(after.defaultOutput, "BuiltInSpeakerDevice");
    EXPECT_EQ(after.aggregates, 0u);
    EXPECT_FALSE(after.loopbackCanBeDefault);

    const json cancelled = record(rate, "webRTC_Aggregate");
    ASSERT_FALSE(cancelled.contains("error")) << cancelled;
    after = read(worldFile);
    EXPECT_EQ(after.defaultOutput, "BuiltInSpeakerDevice");
    EXPECT_EQ(after.aggregates, 0u);
    EXPECT_FALSE(after.loopbackCanBeDefault);

    for (const json* run : {&plain, &cancelled}) {
        SCOPED_TRACE(run->dump());
        // Every frame came through, in order; the system sound is taken at the speakers' volume.
        EXPECT_EQ((*run)["missingOutputFrames"], 0);
        EXPECT_GT((*run)["blocks"].get<int>(), 100);
        EXPECT_DOUBLE_EQ((*run)["systemGain"].get<double>(), kSpeakerVolume);
        EXPECT_NEAR((*run)["inSystem1k"].get<double>(), kAppAmplitude, 0.01);
        // The microphone as the aggregate delivers it: the voice and the speakers' echo.
        EXPECT_NEAR((*run)["inMicrophone300"].get<double>(), kVoiceAmplitude, 0.005);
        EXPECT_NEAR((*run)["inMicrophone1k"].get<double>(), kAppAmplitude * kEchoGain, 0.01);
        // Both halves of the stereo output carry the same mix.
        EXPECT_DOUBLE_EQ((*run)["outLeft1k"].get<double>(), (*run)["outRight1k"].get<double>());
        EXPECT_DOUBLE_EQ((*run)["outLeft300"].get<double>(), (*run)["outRight300"].get<double>());
    }

    // Without cancellation the microphone half is the microphone at unit gain, echo included.
    EXPECT_DOUBLE_EQ(plain["microphoneGain"].get<double>(), 1.0);
    EXPECT_NEAR(plain["microphoneHalf300"].get<double>(), kVoiceAmplitude, 0.005);
    EXPECT_NEAR(plain["microphoneHalf1k"].get<double>(), kAppAmplitude * kEchoGain, 0.01);

    // With it, the output's 1 kHz is the system sound alone, at the pass-through's gain...
    EXPECT_NEAR(dB(cancelled["outLeft1k"].get<double>() / (kAppAmplitude * kSpeakerVolume)), 0.0, 0.5);
    // ...the echo in the microphone half is at least 15 dB down, as heard and against the voice...
    const double echoDrop = dB(cancelled["microphoneHalf1k"].get<double>() / plain["microphoneHalf1k"].get<double>());
    EXPECT_LE(echoDrop, -15.0);
    const double echoToVoice = [](const json& r) {
        return dB(r["microphoneHalf1k"].get<double>() / r["microphoneHalf300"].get<double>());
    }(cancelled);
    const double echoToVoicePlain =
        dB(plain["microphoneHalf1k"].get<double>() / plain["microphoneHalf300"].get<double>());
    EXPECT_LE(echoToVoice - echoToVoicePlain, -15.0);
    // ...and the voice is still there (the canceller damps a steady tone during constant far-end sound).
    EXPECT_GE(cancelled["microphoneHalf300"].get<double>(), kVoiceAmplitude * 0.1);
    std::printf("%.0f Hz: echo drop %.1f dB, echo-to-voice %.1f dB (without cancellation %.1f dB)\n", rate, echoDrop,
                echoToVoice, echoToVoicePlain);
}

// A recorder killed in the middle of a recording leaves the loopback device the default output and its aggregate
// behind; the next start's repair puts both right.
TEST_F(InternalAudioRun, TheNextStartRepairsAWorldLeftByAKilledRecording) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = RUN_CHILD;
    std::vector<char*> argv{program.data(), const_cast<char*>("hold"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string seen;
    char buffer[4096];
    while (seen.find("RECORDING\n") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, std::size_t(n));
    }
    const bool recording = seen.find("RECORDING\n") != std::string::npos;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_TRUE(recording) << seen;
    ASSERT_TRUE(WIFSIGNALED(status));

    WorldState left = read(worldFile);
    EXPECT_EQ(left.defaultOutput, "OvrelBGMDevice");
    EXPECT_EQ(left.aggregates, 1u);
    EXPECT_TRUE(left.loopbackCanBeDefault);

    const auto repair = runChild(RUN_CHILD, {"preflight"});
    ASSERT_EQ(repair.status, 0) << repair.err;
    const WorldState repaired = read(worldFile);
    EXPECT_EQ(repaired.defaultOutput, "BuiltInSpeakerDevice");
    EXPECT_EQ(repaired.aggregates, 0u);
    EXPECT_FALSE(repaired.loopbackCanBeDefault);
}

} // namespace
