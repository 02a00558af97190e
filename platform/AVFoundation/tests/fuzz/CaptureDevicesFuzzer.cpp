// libFuzzer target: any bytes as the capture-devices file (OVREL_CAPTURE_DEVICES). Whatever the file holds, the
// cameras are listed without an exception escaping, each with at least one usable format and its active format
// among them; the first camera of a JSON file runs from its active format for a moment; and the synthetic
// display (read from the same file when there is no X display) has a size.
#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreMedia/CMFormatDescription.h>
#include <Foundation/DispatchQueue.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

namespace {

using namespace avf;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "capture devices fault: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

std::string& filePath() {
    static std::string path;
    return path;
}

class FirstFrame : public AVCaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutput(const AVCaptureOutputRef&, const CMSampleBufferRef&,
                                const AVCaptureConnectionRef&) override {
        std::lock_guard lock(mutex);
        ++frames;
        cv.notify_all();
    }
    void waitBriefly() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(40), [&] { return frames > 0; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
};

void checkCameras(bool isObject) {
    const auto cameras = AVCaptureDevice::devicesWithMediaType(AVMediaTypeVideo);
    // A file that is no JSON object cannot be read as a configuration: the built-in camera, alone.
    if (!isObject && (cameras.size() != 1 || cameras.front()->uniqueID() != "0x1420000005ac8514"))
        fail("an unreadable file did not give the built-in camera", describe(cameras));
    for (const auto& camera : cameras) {
        (void)camera->description();
        const auto& formats = camera->formats();
        if (formats.empty())
            fail("a camera without formats", camera->description());
        const auto active = camera->activeFormat();
        if (std::find(formats.begin(), formats.end(), active) == formats.end())
            fail("the active format is not one of the camera's formats", camera->description());
        for (const auto& format : formats) {
            (void)format->description();
            const auto size = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
            if (size.width <= 0 || size.height <= 0)
                fail("a format without a size", format->description());
            for (const auto& range : format->videoSupportedFrameRateRanges()) {
                if (!std::isfinite(range.maxFrameRate) || range.maxFrameRate <= 0)
                    fail("a format without a frame rate", format->description());
            }
        }
    }
    if (cameras.empty() || !isObject)
        return;

    static const auto queue = std::make_shared<dispatch::DispatchQueue>("fuzz.capture");
    auto delegate = std::make_shared<FirstFrame>();
    auto session = std::make_shared<AVCaptureSession>();
    auto input = AVCaptureDeviceInput::deviceInputWithDevice(cameras.front());
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    output->setSampleBufferDelegate(delegate, queue);
    if (input && session->canAddInput(input) && session->canAddOutput(output)) {
        session->addInput(input);
        session->addOutput(output);
        session->startRunning();
        delegate->waitBriefly();
        session->stopRunning();
    }
    queue->sync([] {});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No X display: the synthetic one, sized by the file.
    unsetenv("DISPLAY");
    unsetenv("OVREL_SIM_AUDIO_WORLD");
    filePath() = "capture-devices-" + std::to_string(getpid()) + ".json";
    setenv("OVREL_CAPTURE_DEVICES", filePath().c_str(), 1);
    std::atexit([] { std::remove(filePath().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        if (!out)
            fail("cannot write the scratch file");
    }
    avf::testing::reset();
    try {
        // The built-in camera of an unreadable file need not be run again each time.
        const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
        checkCameras(parsed.is_object());
        const CGDirectDisplayID display = CGMainDisplayID();
        if (CGDisplayPixelsWide(display) == 0 || CGDisplayPixelsHigh(display) == 0)
            fail("the synthetic display has no size");
    } catch (const std::exception& e) {
        fail("an exception escaped", e.what());
    }
    return 0;
}
