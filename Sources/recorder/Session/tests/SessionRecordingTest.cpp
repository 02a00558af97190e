// Whole recordings through the session with the real capture stack on the synthetic display: the messages
// the UI gets, and the files a replaced recorder still finishes.

#include "SessionTestSupport.h"

#include <TestSupport/CommandOutput.h>
#include <x11fixture/X11TestSupport.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace sessiontest {
namespace {

using ::testing::StartsWith;
using V = std::vector<std::string>;

// Replaces the scripted recorder commands by the real ones, so frames now depend on real encoders
// and arrive at times the test does not control. Tests here wait for a frame with a timeout
// instead of firing callbacks.
class SessionRecording : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // Real recorders; the internal-audio session stays scripted.
        auto& s = sessionSeams();
        // A local copy of the real functions, from which single seams are taken over; the ones not
        // assigned here keep the fixture's scripted versions.
        const auto real = SessionSeams::real();
        s.startPaused = real.startPaused;
        s.pause = real.pause;
        s.resume = real.resume;
        s.stop = real.stop;
        // Holds its own copy of the real factory, so it neither calls itself nor depends on a
        // local of SetUp. It also records the parameters, which lets a test check what the session
        // derived from the message.
        s.makeRecorder = [this, make = real.makeRecorder](const RecorderParameters& p) {
            params_.push_back(p);
            auto r = make(p);
            made_.push_back(r);
            everMade_.push_back(r);
            return r;
        };
    }

    // Frames only, in order.
    V frames() {
        V out;
        for (const auto& e : events())
            if (!e.starts_with("make#"))
                out.push_back(e);
        return out;
    }
    // Searches the whole list from its beginning, so a frame that arrived earlier satisfies it at
    // once. To wait for a second frame of the same kind, count them instead. Returns false on
    // timeout.
    bool runUntilFrame(const std::string& prefix, double timeout = 30.0) {
        return dispatch::RunLoop::runMainUntil(
            [&] {
                for (const auto& e : events())
                    if (e.starts_with(prefix))
                        return true;
                return false;
            },
            timeout);
    }
    // Counts non-empty files only, so a file that was created but never written does not pass. The
    // extension includes its dot, and a missing folder counts as 0.
    static std::size_t filesIn(const std::filesystem::path& dir, const std::string& extension) {
        std::size_t n = 0;
        if (std::filesystem::exists(dir))
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (f.path().extension() == extension && std::filesystem::file_size(f.path()) > 0)
                    ++n;
        return n;
    }
};

TEST_F(SessionRecording, InitStartFinishInBothForms) {
    for (const bool nativeHls : {true, false}) {
        SCOPED_TRACE(nativeHls ? "HLS" : "MP4 video beside TS audio");
        auto o = options();
        o.doNativeHls = nativeHls;
        o.width = 320;
        o.height = 180;
        init(o);
        ASSERT_EQ(frames(), V{"recorder-initialized"});
        handleRecorderStartMessage(channel_);
        ASSERT_TRUE(runUntilFrame("recorder-started"));
        // Gives the encoder half a second of material, so that there is a segment to write when
        // the stop comes.
        dispatch::RunLoop::runMainFor(0.5);
        stopRecorder();
        ASSERT_TRUE(runUntilFrame("recorder-finished"));
        // Lets any surplus frame arrive before the list is copied, so that the check for exactly
        // four can catch it.
        settle();
        const auto f = frames();
        // Must be an ASSERT, since the lines below index up to f[3].
        ASSERT_EQ(f.size(), 4u) << ::testing::PrintToString(f);
        EXPECT_EQ(f[0], "recorder-initialized");
        EXPECT_EQ(f[1], "recorder-started");
        // Only the start of the frame is compared, because the path lies in a folder chosen at run
        // time.
        EXPECT_THAT(f[2], StartsWith(R"(hls-part-written {"filePath":")"));
        EXPECT_EQ(f[3], "recorder-finished");
        EXPECT_FALSE(recorder);
        EXPECT_FALSE(isStopping);
        // The two forms differ in the container of the video: .ts segments for HLS, an .mp4 file
        // otherwise.
        EXPECT_GE(filesIn(dir_ / "a", nativeHls ? ".ts" : ".mp4"), 1u);
        TearDown();
        SetUp();
    }
}

TEST_F(SessionRecording, AReplacedRecorderStillFinishesItsFiles) {
    auto o = options("first");
    o.doNativeHls = true;
    o.width = 320;
    o.height = 180;
    init(o);
    handleRecorderStartMessage(channel_);
    ASSERT_TRUE(runUntilFrame("recorder-started"));
    dispatch::RunLoop::runMainFor(0.5);

    // The new recording goes elsewhere; the old one ends silently but its last segment is written.
    o.outputPath = (dir_ / "second").string();
    init(o);
    // Waits on the session's state, because the replaced recorder sends no frame that could be
    // waited for.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return !recordingsStillFinishing(); }, 30.0));
    // The last segment of the old recording is written to disk but not announced: no
    // "hls-part-written" and no "recorder-finished" between the two inits.
    EXPECT_EQ(frames(), (V{"recorder-initialized", "recorder-started", "recorder-initialized"}));
    EXPECT_GE(filesIn(dir_ / "first", ".ts"), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "first" / "playlist.m3u8"));
    // Ends the second recording as well, so that no encoder is still running when the fixture is
    // torn down.
    stopRecorder();
    ASSERT_TRUE(runUntilFrame("recorder-finished"));
}

TEST_F(SessionRecording, ANewRecordingIntoTheSameFolderWaitsForTheOldFiles) {
    // The limit has to outlast a real encoder's finish. If it ran out first, the waiting init
    // would give up with an error and no second recorder would be made.
    sessionSeams().sameFolderWaitSeconds = 30.0;
    auto o = options();
    o.doNativeHls = true;
    o.width = 320;
    o.height = 180;
    init(o);
    handleRecorderStartMessage(channel_);
    ASSERT_TRUE(runUntilFrame("recorder-started"));
    dispatch::RunLoop::runMainFor(0.5);

    // Same options and so the same output folder, which makes this init stop the running recorder
    // and wait.
    handleRecorderInitMessage(channel_, initMessage(o));
    // Not before the replaced recorder has finished: never two writers on one "0.ts".
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil(
        [&] {
            auto f = frames();
            // The first init has already sent one such frame, so only a count of 2 shows that the
            // waiting init has gone through.
            return std::count(f.begin(), f.end(), "recorder-initialized") == 2;
        },
        30.0));
    // Checked as soon as the second frame is seen: by then the old recorder must be done, which is
    // the order this test is about.
    EXPECT_FALSE(recordingsStillFinishing());
    EXPECT_EQ(made_.size(), 2u);
    EXPECT_EQ(frames(), (V{"recorder-initialized", "recorder-started", "recorder-initialized"}));
    stopRecorder();
    ASSERT_TRUE(runUntilFrame("recorder-finished"));
}

// With internal audio: the real session on the simulated audio system, from set-up to the deferred teardown.
TEST_F(SessionRecording, WithInternalAudioTheOutputIsGivenBackAfterTheTeardown) {
    auto& world = halsim::AudioWorld::shared();
    // The speaker is the default output at the start and the loopback device is present but not
    // selected. Both facts matter for the comparison before and after the recording.
    world.resetFromJSON(R"({
      "devices": [
        {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
         "transport": "bltn", "input": [1], "sampleRate": 48000, "signal": {"type": "tone", "frequency": 440}},
        {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "transport": "bltn",
         "output": [2], "sampleRate": 48000, "volume": 0.5},
        {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
      ],
      "defaultOutput": "BuiltInSpeakerDevice",
      "defaultInput": "BuiltInMicrophoneDevice"
    })");
    avf::testing::reset();
    const auto real = SessionSeams::real();
    // Set-up and cleanup are taken over as a pair, because the real cleanup has to undo what the
    // real set-up changed.
    sessionSeams().createInternalAudioCaptureDevice = real.createInternalAudioCaptureDevice;
    sessionSeams().cleanupInternalAudio = real.cleanupInternalAudio;
    // Parses the state anew on each call, so every check sees the current default output.
    const auto defaultOutput = [&] { return nlohmann::json::parse(world.toJSON())["defaultOutput"]; };

    auto o = options();
    o.doNativeHls = true;
    o.width = 320;
    o.height = 180;
    o.recordInternalAudio = true;
    o.audioDeviceId = "Built-in Microphone";
    init(o);
    ASSERT_TRUE(runUntilFrame("recorder-initialized")) << ::testing::PrintToString(frames());
    // While recording, system sound is routed through the loopback device, where it can be
    // captured.
    EXPECT_EQ(defaultOutput(), "OvrelBGMDevice");
    handleRecorderStartMessage(channel_);
    ASSERT_TRUE(runUntilFrame("recorder-started")) << ::testing::PrintToString(frames());
    dispatch::RunLoop::runMainFor(0.5);
    stopRecorder();
    ASSERT_TRUE(runUntilFrame("recorder-finished"));
    EXPECT_TRUE(ovrelInternalAudio.load()) << "kept until the deferred teardown";
    // The deferred teardown has no frame of its own, so the test watches the global session become
    // null.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([] { return !ovrelInternalAudio.load(); }, 10.0));
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    EXPECT_GE(filesIn(dir_ / "a", ".ts"), 1u);
}

// The UI's crop has its origin at the top left. Under an X display with a red block in the top-right corner
// and a blue one in the bottom-right corner, the UI's crop of the top-right corner records red: a crop that
// reached the screen input unflipped would record the blue block.
TEST_F(SessionRecording, TheUIsCropRecordsThatPartOfTheScreen) {
    // Declared before the windows, so it is destroyed after them and they have a display for their
    // whole life.
    x11test::XvfbServer server({"640x480x24"});
    x11test::Fixture background({"--size", "640x480", "--pos", "0,0", "--color", "808080"});
    x11test::Fixture red({"--size", "160x120", "--pos", "480,0", "--color", "ff0000"});
    x11test::Fixture blue({"--size", "160x120", "--pos", "480,360", "--color", "0000ff"});

    auto o = options();
    // The order is height, width, x, y: a crop 160 wide and 120 high at x 480, y 0, exactly the
    // red block.
    o.cropRect = CropRectFromMessage{120, 160, 480, 0};
    o.doNativeHls = false;
    init(o);
    ASSERT_EQ(params_.size(), 1u);
    // The screen input counts y from the bottom, so the crop's origin is 480 - 0 - 120 = 360. Read
    // from the top, 360 is where the blue block begins.
    EXPECT_EQ(params_[0].cropRect.origin.y, 360);
    handleRecorderStartMessage(channel_);
    ASSERT_TRUE(runUntilFrame("recorder-started")) << ::testing::PrintToString(frames());
    dispatch::RunLoop::runMainFor(1.5);
    stopRecorder();
    ASSERT_TRUE(runUntilFrame("recorder-finished"));

    const auto video = dir_ / "a" / "0.mp4";
    ASSERT_TRUE(std::filesystem::exists(video));
    // Extracts the frame with index 10, counted from 0, as raw RGB, so the recording needs at
    // least eleven frames. Error output is discarded; a failed run shows up as a wrong size below.
    const std::string rgb = testsupport::commandOutput("ffmpeg -nostdin -v error -i '" + video.string() +
                                                       "' -vf 'select=eq(n\\,10)' -frames:v 1 -f rawvideo "
                                                       "-pix_fmt rgb24 - 2>/dev/null");
    // Three bytes per pixel give 57600 bytes. This also guards the indexing that follows, and
    // shows that the video has the size of the crop.
    ASSERT_EQ(rgb.size(), 160u * 120 * 3);
    // The centre and two points near opposite corners, so a crop shifted by more than a few pixels
    // touches the grey background and fails.
    for (auto [x, y] : {std::pair{80, 60}, std::pair{10, 10}, std::pair{150, 110}}) {
        // Rows are stored one after another: for (80, 60) the offset is (60 * 160 + 80) * 3 =
        // 29040.
        const auto* p = reinterpret_cast<const std::uint8_t*>(&rgb[std::size_t((y * 160 + x) * 3)]);
        // Limits instead of exact values, since lossy encoding and colour conversion shift pure
        // red a little. Grey and blue both miss them clearly.
        EXPECT_GT(p[0], 200) << x << "," << y;
        EXPECT_LT(p[1], 60) << x << "," << y;
        EXPECT_LT(p[2], 60) << x << "," << y;
    }
}

} // namespace
} // namespace sessiontest
