#include "recorder/Session/RecordingSession.h"

#include "recorder/Session/CreateRecorderError.h"
#include "recorder/Session/SessionBook.h"
#include "recorder/Session/SessionTesting.h"

#include "recorder/Capture/HLSRecorder.h"
#include "recorder/DoNotDisturb.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/LoggedText.h"
#include "recorder/MessageConstants.h"
#include "recorder/NativeLayerError.h"
#include "recorder/utils/BitRate.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreMedia/CMFormatDescription.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/DispatchTime.h>
#include <Foundation/QueueRole.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <source_location>

namespace {

constexpr std::string_view kFunction = "createRecorder(_:inputAudioCaptureDevice:)";

// The default argument is evaluated at the call, so where names the caller's line and not this
// wrapper's.
void log(std::string_view message, std::source_location where = std::source_location::current()) {
    printWithPrepend(message, kFunction, where);
}

std::string text(bool value) {
    return value ? "true" : "false";
}

// A coordinate as the platform prints a double: "550.0", "0.5", "inf".
std::string coordinate(double v) {
    // Infinity and NaN are handled first: to_chars writes them without a point or an e, so the
    // last step would turn them into "inf.0" and "nan.0".
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    if (std::isnan(v))
        return "nan";
    char buffer[64];
    // Gives the shortest text that reads back as the same double: 550 becomes "550" and needs the
    // ".0" added below, while 0.5 has its point and 1e+30 its exponent.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string s(buffer, ec == std::errc() ? end : buffer);
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

// "(100.0, 550.0, 640.0, 480.0)"; the null rectangle is "(inf, inf, 0.0, 0.0)".
std::string describe(const CGRect& r) {
    return "(" + coordinate(r.origin.x) + ", " + coordinate(r.origin.y) + ", " + coordinate(r.size.width) + ", " +
           coordinate(r.size.height) + ")";
}

// a op b exactly, or the overflow error naming `what` when the result does not fit. `overflows` is one of the
// checked builtins (__builtin_add_overflow and its kin), wrapped in a lambda because a builtin cannot be passed.
template <auto overflows> std::int64_t checked(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t out = 0;
    // The builtin returns true on overflow and then leaves the wrapped value in out, so out may be
    // used only after a false.
    if (overflows(a, b, &out))
        throw CreateRecorderError::arithmeticOverflow(what);
    return out;
}

constexpr auto add = &checked<[](auto... operands) { return __builtin_add_overflow(operands...); }>;
constexpr auto subtract = &checked<[](auto... operands) { return __builtin_sub_overflow(operands...); }>;
constexpr auto multiply = &checked<[](auto... operands) { return __builtin_mul_overflow(operands...); }>;

// A crop side converted back from floating point; 2^63 itself does not fit.
std::int64_t integer(double v, const char* what) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The check must come before the cast, which is undefined for a value out of range.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        throw CreateRecorderError::arithmeticOverflow(what);
    return static_cast<std::int64_t>(v);
}

// The platform's description of a format, on one line.
std::string formatText(const avf::AVCaptureDeviceFormatRef& format) {
    std::string s = CMFormatDescriptionCopyDescription(format ? format->formatDescription() : nullptr);
    std::erase_if(s, [](char c) { return c == '\n' || c == '\t'; });
    return s;
}

void logAVAudioInputDeviceCaptureFormats(const avf::AVCaptureDevice& inputAudioDevice) {
    constexpr std::string_view function = "logAVAudioInputDeviceCaptureFormats(inputAudioDevice:)";
    if (const auto active = inputAudioDevice.activeFormat())
        printWithPrepend("inputAudioDevice.activeFormat: " + formatText(active), function);
    else
        printWithPrepend("inputAudioDevice.activeFormat: nil (AirPods?)", function);
    for (const auto& format : inputAudioDevice.formats())
        printWithPrepend("inputAudioDevice: avail " + formatText(format), function);
}

// The camera records at its own format, so a camera recording without a size takes that format's.
std::optional<CMVideoDimensions> cameraDimensions(const avf::AVCaptureDeviceRef& camera) {
    // An empty result stands for a camera that is missing, disconnected or suspended, or that
    // reports no usable format or size; derive then falls back to the screen's size.
    if (!camera || !camera->isConnected() || camera->isSuspended())
        return std::nullopt;
    const auto format = camera->activeFormat();
    if (!format || !format->formatDescription())
        return std::nullopt;
    const auto d = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
    if (d.width <= 0 || d.height <= 0)
        return std::nullopt;
    return d;
}

// A screen recording is no larger than the display's current mode.
void clampToDisplayMode(CGDirectDisplayID display, std::int64_t& width, std::int64_t& height) {
    const auto mode = CGDisplayCopyDisplayMode(display);
    if (!mode)
        return;
    const auto modeWidth = static_cast<std::int64_t>(CGDisplayModeGetPixelWidth(mode));
    const auto modeHeight = static_cast<std::int64_t>(CGDisplayModeGetPixelHeight(mode));
    if (modeWidth < width) {
        log("supplied width > screen bounds " + std::to_string(width) + " > " + std::to_string(modeWidth) +
            " - scaling back");
        width = modeWidth;
    }
    if (modeHeight < height) {
        log("supplied height > screen bounds " + std::to_string(height) + " > " + std::to_string(modeHeight) +
            " - scaling back");
        height = modeHeight;
    }
}

// Whether the capture session's set-up got as far as its video output.
bool takesVideo(const HLSCaptureAVStream& stream) {
    if (!stream.session || !stream.videoOutput)
        return false;
    // Both objects can exist although the session did not take the output, so the session's own
    // list is searched for this very output.
    const auto outputs = stream.session->outputs();
    return std::any_of(outputs.begin(), outputs.end(),
                       [&](const avf::AVCaptureOutputRef& o) { return o == stream.videoOutput; });
}

// Brings the recorder's callbacks to the queue on which createRecorder works with the globals. The
// work runs later, when the recorder may have been replaced, so each callback checks again inside
// its posted job.
void post(std::function<void()> work) {
    dispatch::DispatchQueue::main()->async(std::move(work));
}

// The teardown 2.0 s after the end of a recording: only its own diagnostics sink and internal-audio session,
// never ones that a newer "recorder-init" has made since.
void scheduleTeardown(std::weak_ptr<OvrelInternalAudio> weakSession, std::weak_ptr<InternalAudioDebugging> weakSink) {
    sessionSeams().afterDelay(sessionSeams().teardownDelaySeconds, [weakSession, weakSink] {
        dispatch::mainThread.assertCurrent();
        session::tearDownInternalAudio(weakSession.lock(), weakSink.lock());
    });
}

void installCallbacks(const std::shared_ptr<HLSRecorder>& rec, const SessionChannelPtr& sender) {
    const std::weak_ptr<HLSRecorder> weak = rec;
    const std::weak_ptr<OvrelInternalAudio> session = ovrelInternalAudio.load();
    const std::weak_ptr<InternalAudioDebugging> sink = internalAudioDebug.load();

    rec->onStart = [weak, sender] {
        post([weak, sender] {
            dispatch::mainThread.assertCurrent();
            const auto current = weak.lock();
            if (!current || current != recorder)
                return;
            log("Started recording...");
            if (sender)
                sender->sendPayload(EncodableMessageWithPayload(MessageConstants::RECORDER_STARTED));
            isStarting = false;
        });
    };
    rec->onFinish = [weak, sender, session, sink] {
        post([weak, sender, session, sink] {
            dispatch::mainThread.assertCurrent();
            const auto finished = weak.lock();
            session::recordingFinished(finished);
            if (!finished || finished != recorder)
                return;
            log("Finished recording...");
            if (sender)
                sender->sendPayload(EncodableMessageWithPayload(MessageConstants::RECORDER_FINISHED));
            scheduleTeardown(session, sink);
            recorder = nullptr;
            // Nothing is starting or stopping any more, also after a start the encoder never took up.
            isStarting = false;
            isStopping = false;
            // An encoder that failed ends the recording without a stop.
            session::releaseDoNotDisturbWhenNothingRecords();
        });
    };
    rec->onWrite = [weak, sender](const ns::URL& url) {
        post([weak, sender, path = url.path()] {
            dispatch::mainThread.assertCurrent();
            const auto current = weak.lock();
            if (!current || current != recorder || !sender)
                return;
            sender->sendPayload(
                EncodableMessageWithPayload(MessageConstants::HLS_PART_WRITTEN, nlohmann::json{{"filePath", path}}));
        });
    };
    rec->onError = [weak, sender](const HLSRecorderError& error) {
        post([weak, sender, kind = error.kind(), underlying = error.underlyingError()] {
            dispatch::mainThread.assertCurrent();
            const auto current = weak.lock();
            if (!current || current != recorder || !sender)
                return;
            if (kind == HLSRecorderError::Case::screenInputError) {
                log("screen input error " + (underlying ? underlying->description() : std::string("nil")));
                sender->sendError(NativeLayerError::screenInputError(underlying));
            } else {
                sender->sendError(NativeLayerError::captureError(underlying));
            }
        });
    };
}

// The options turned into the recorder's parameters, logging each decision.
RecorderParameters derive(const RecordingOptions& options, const avf::AVCaptureDeviceRef& audioDevice)
    OVREL_REQUIRES(dispatch::mainThread) {
    RecorderParameters p;

    if (options.fps && *options.fps <= 0) {
        // A rate of 0 or less has no frame duration; no capture may start with it.
        log("fps: " + std::to_string(*options.fps));
        throw CreateRecorderError::invalidFrameRate(*options.fps);
    }
    if (options.fps && *options.fps > HLSCapture::maxFrameRate)
        log("supplied fps > maximum frame rate " + std::to_string(*options.fps) + " > " +
            std::to_string(HLSCapture::maxFrameRate) + " - scaling back");
    if (options.fps)
        fps = std::min(*options.fps, HLSCapture::maxFrameRate);
    log("fps: " + std::to_string(fps));

    const CGDirectDisplayID display = options.displayId.value_or(CGMainDisplayID());
    log("displayId: " + std::to_string(display));

    const auto screenWidth = static_cast<std::int64_t>(CGDisplayPixelsWide(display));
    const auto screenHeight = static_cast<std::int64_t>(CGDisplayPixelsHigh(display));

    // The UI's crop has its origin at the top left; the display's space has it at the bottom left.
    CGRect crop = CGRectNull;
    if (const auto& c = options.cropRect) {
        const std::int64_t y = subtract(screenHeight, add(c->Y, c->Height, "crop Y + Height"), "crop y");
        crop = CGRectMake(static_cast<double>(c->X), static_cast<double>(y), static_cast<double>(c->Width),
                          static_cast<double>(c->Height));
    }
    log("cropRect: " + describe(crop));

    const bool camOnly = options.camOnly.value_or(false);
    log("camOnly: " + text(camOnly));

    const bool hasCrop = options.cropRect.has_value();
    std::int64_t width = options.width ? *options.width
                         : !hasCrop    ? (camOnly ? 0 : screenWidth)
                                       : integer(crop.size.width, "crop width");
    std::int64_t height = options.height ? *options.height
                          : !hasCrop     ? (camOnly ? 0 : screenHeight)
                                         : integer(crop.size.height, "crop height");

    if (!camOnly)
        clampToDisplayMode(display, width, height);

    const bool showCursor = options.showCursor.value_or(true);
    const bool highlightClicks = options.highlightClicks.value_or(false);
    log("showCursor: " + text(showCursor));
    log("highlightClicks: " + text(highlightClicks));

    if (audioDevice)
        log("audioDevice: " + loggedText(audioDevice->localizedName()));

    const bool doNativeHls = options.doNativeHls.value_or(false);
    log("hdEnabled: " + text(options.hdEnabled.value_or(false)));
    log("doNativeHls: " + text(doNativeHls));

    const auto defaultCamera = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeVideo);
    avf::AVCaptureDeviceRef camera;
    if (camOnly && options.videoDeviceId) {
        camera = getCaptureDeviceForElectronId(*options.videoDeviceId, avf::AVMediaTypeVideo);
        if (!camera)
            camera = defaultCamera;
    }
    if (camera)
        log("videoDevice: " + loggedText(camera->localizedName()));

    // A camera recording without a size takes the camera's; without a usable camera it records the screen,
    // and then at the display's size. A size of 0 could not be encoded at all.
    if (camOnly && !hasCrop && (!options.width || !options.height)) {
        const auto dimensions = cameraDimensions(camera);
        if (!options.width)
            width = dimensions ? dimensions->width : screenWidth;
        if (!options.height)
            height = dimensions ? dimensions->height : screenHeight;
    }
    // Without a camera to record, the screen is recorded, and within the display as any screen recording.
    if (camOnly && !HLSRecorder::recordsCamera(camera))
        clampToDisplayMode(display, width, height);
    if (width < 1 || height < 1 || width > HLSCapture::maxVideoDimension || height > HLSCapture::maxVideoDimension) {
        log("unsupported video dimensions: " + std::to_string(width) + "x" + std::to_string(height));
        throw CreateRecorderError::unsupportedVideoSize(width, height);
    }

    const std::int64_t avgBitRate = options.avgBitRate ? *options.avgBitRate
                                    : (width > 0 && height > 0)
                                        ? getBitRateForNumPixels(multiply(width, height, "width x height"))
                                        : 0;

    log("video dimensions: " + std::to_string(width) + "x" + std::to_string(height));
    log("average bit rate: " + std::to_string(avgBitRate));

    p.avgBitRate = avgBitRate;
    p.fps = fps;
    p.cropRect = crop;
    p.height = height;
    p.width = width;
    p.showCursor = showCursor;
    p.highlightClicks = highlightClicks;
    p.displayID = display;
    p.audioDevice = audioDevice;
    p.videoDevice = camera;
    p.duration = 5.0;
    p.doNativeHls = doNativeHls;
    return p;
}

} // namespace

void createRecorder(const RecordingOptions& options, const avf::AVCaptureDeviceRef& inputAudioCaptureDevice,
                    const SessionChannelPtr& sender) {
    dispatch::mainThread.assertCurrent();
    log("START createRecorder");
    std::shared_ptr<HLSRecorder> rec;
    try {
        RecorderParameters p = derive(options, inputAudioCaptureDevice);

        if (!options.outputPath) {
            log("no required output path supplied");
            // The process ends here; Do Not Disturb that this process switched on must not outlive it.
            if (DoNotDisturb::ovrelEnabledDND() && DoNotDisturb::isOn()) {
                DoNotDisturb::disable();
                DoNotDisturb::setOvrelEnabledDND(false);
            }
            sessionSeams().exitProcess(1);
            throw CreateRecorderError::noOutputPath(); // only where a test's exit returns
        }
        p.outputPath = *options.outputPath;

        if (inputAudioCaptureDevice)
            logAVAudioInputDeviceCaptureFormats(*inputAudioCaptureDevice);
        p.recordInMono = shouldRecordInMono(inputAudioCaptureDevice);

        rec = sessionSeams().makeRecorder(p);
        if (!rec)
            throw CreateRecorderError::noVideo();
        // A capture session that could not take its video would never start: the UI would wait for ever.
        if (rec->captureAVStream && !takesVideo(*rec->captureAVStream))
            throw CreateRecorderError::noVideo();
    } catch (...) {
        log("FINISH createRecorder");
        throw;
    }

    session::install(rec, *options.outputPath);
    isStarting = false;
    isStopping = false;
    installCallbacks(rec, sender);
    log("FINISH createRecorder");
}
