#pragma once
// The internal-audio session of one recording: the aggregate input device, the loopback device as default
// output, the play-through of system sound to the real output, the default-output policy with its per-buffer
// pipeline and the conferencing-client watcher. Created, set up and torn down on the main thread; create it
// with std::make_shared (a late capture device reaches the session through the waiter).

#include "recorder/RecordingOptions.h"

#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/OvrelDefaultOutputDevicePolicy.h"
#include "ZovovereZuv/PlayThrough.h"
#include "ZovovereZuv/ZoomWatcher.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <CoreAudio/AudioHardware.h>
#include <Foundation/Error.h>
#include <Foundation/QueueRole.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class OvrelInternalAudio : public std::enable_shared_from_this<OvrelInternalAudio> {
public:
    // What the set-up hands to its completion: the capture device to record from (success may carry none
    // where a caller records without one), or the error.
    class CaptureDeviceResult {
    public:
        enum class Case { success, failure };

        static CaptureDeviceResult success(std::shared_ptr<avf::AVCaptureDevice> device = nullptr) {
            return CaptureDeviceResult(Case::success, std::move(device), nullptr);
        }
        static CaptureDeviceResult failure(ns::ErrorPtr error) {
            return CaptureDeviceResult(Case::failure, nullptr, std::move(error));
        }

        Case kind() const { return case_; }
        bool isSuccess() const { return case_ == Case::success; }
        const std::shared_ptr<avf::AVCaptureDevice>& device() const { return device_; }
        const ns::ErrorPtr& error() const { return error_; }

    private:
        CaptureDeviceResult(Case c, std::shared_ptr<avf::AVCaptureDevice> device, ns::ErrorPtr error)
            : case_(c), device_(std::move(device)), error_(std::move(error)) {}
        Case case_;
        std::shared_ptr<avf::AVCaptureDevice> device_;
        ns::ErrorPtr error_;
    };
    using Completion = std::function<void(CaptureDeviceResult)>;

    OvrelInternalAudio() = default;
    OvrelInternalAudio(const OvrelInternalAudio&) = delete;
    OvrelInternalAudio& operator=(const OvrelInternalAudio&) = delete;

    // Main thread. The completion runs exactly once: before this returns, or later on the main queue when
    // the capture device shows up late (or never does, after captureDeviceWaitBound()).
    void createInternalAudioCaptureDevice(const RecordingOptions& recordingOptions, Completion completion);

    // Main thread. Tears down whatever set-up got to, then runs and clears postRecordingHook.
    void cleanupInternalAudio();

    // Installs the loopback driver from the program's own directory with administrator rights. Blocks the
    // main thread until the administrator prompt is answered.
    static bool sudoInstallOvrelAudioDriver();
    // The same with the installer and driver taken from `directory`; the paths never come from anywhere else.
    static bool installOvrelAudioDriverFrom(const std::filesystem::path& directory);

    // How long a late capture device is waited for before the set-up gives up (10 s unless a test changes it).
    static std::chrono::milliseconds captureDeviceWaitBound();
    static void setCaptureDeviceWaitBound(std::chrono::milliseconds bound);

    // What the set-up got to, on the main thread.
    const std::shared_ptr<InternalAudio>& aggregateRecorder() const OVREL_REQUIRES(dispatch::mainThread) {
        return aggregateRecorder_;
    }
    const std::shared_ptr<PlayThrough>& audioPlayThru() const OVREL_REQUIRES(dispatch::mainThread) {
        return audioPlayThru_;
    }
    const std::shared_ptr<ZoomWatcher>& zoomWatcher() const OVREL_REQUIRES(dispatch::mainThread) {
        return zoomWatcher_;
    }

    // The capture pipeline loads it once per audio buffer on the media-writer queue and keeps what it loaded
    // for the length of the buffer; the main thread sets and clears it.
    std::atomic<std::shared_ptr<OvrelDefaultOutputDevicePolicy>> defaultOutputPolicy;

    // A deferred "recorder-init", on the main thread; a later one replaces an earlier one. What it throws is
    // ignored.
    void setPostRecordingHook(std::function<void()> hook) OVREL_REQUIRES(dispatch::mainThread) {
        postRecordingHook_ = std::move(hook);
    }
    bool hasPostRecordingHook() const OVREL_REQUIRES(dispatch::mainThread) { return bool(postRecordingHook_); }
    // The hook, which the session no longer has.
    std::function<void()> takePostRecordingHook() OVREL_REQUIRES(dispatch::mainThread) {
        auto hook = std::move(postRecordingHook_);
        postRecordingHook_ = nullptr;
        return hook;
    }

private:
    void setUp(const RecordingOptions& recordingOptions, const Completion& completion)
        OVREL_REQUIRES(dispatch::mainThread);
    // Throws NativeLayerError::recorderNotInitialized.
    void startPlayThru(AudioObjectID playThruInputAudioDeviceID) OVREL_REQUIRES(dispatch::mainThread);
    void captureDeviceArrived(const std::shared_ptr<avf::AVCaptureDevice>& device, AudioObjectID microphone,
                              const Completion& completion) OVREL_REQUIRES(dispatch::mainThread);

    std::shared_ptr<InternalAudio> aggregateRecorder_ OVREL_GUARDED_BY(dispatch::mainThread);
    std::shared_ptr<PlayThrough> audioPlayThru_ OVREL_GUARDED_BY(dispatch::mainThread);
    std::shared_ptr<ZoomWatcher> zoomWatcher_ OVREL_GUARDED_BY(dispatch::mainThread);
    std::function<void()> postRecordingHook_ OVREL_GUARDED_BY(dispatch::mainThread);
};

// The internal-audio session of the current recording, or of the one that has just finished. The main thread
// replaces it; readers on other queues load it and keep what they loaded alive while they use it.
extern std::atomic<std::shared_ptr<OvrelInternalAudio>> ovrelInternalAudio;
