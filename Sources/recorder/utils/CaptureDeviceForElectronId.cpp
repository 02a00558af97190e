#include "recorder/utils/CaptureDeviceForElectronId.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/ElectronAudioDevice.h"
#include "ZovovereZuv/ElectronVideoCaptureDeviceMac.h"
#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/PrintPlainLine.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/Describing.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using avf::AVCaptureDevice;
using avf::AVCaptureDeviceRef;

constexpr std::string_view kFunction = "getCaptureDeviceForElectronId(deviceId:mediaType:)";

void log(const std::string& message, std::source_location where = std::source_location::current()) {
    printWithPrepend(message, kFunction, where);
}

// Optional("text"), as an optional text prints.
std::string optionalForm(const std::string& text) {
    return "Optional(" + ns::debugDescribing(text) + ")";
}

// The four bytes of a code, most significant first, each the character of that code point.
std::string fourCharacters(std::uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(code >> shift);
        if (byte < 0x80) {
            out += char(byte);
        } else {
            out += char(0xc0 | (byte >> 6));
            out += char(0x80 | (byte & 0x3f));
        }
    }
    return out;
}

std::optional<std::string> inputSourceName(const AVCaptureDevice& device) {
    try {
        const AudioObjectID id = CoreAudioUtilities::audioDevice(CFStringCreate(device.uniqueID()));
        return audioObject::translateInputSource(id, audioObject::inputDataSource(id));
    } catch (...) {
        return std::nullopt; // no source is as good as an unknown one
    }
}

bool audioLabelMatches(const AVCaptureDevice& device, const std::string& deviceId) {
    const ElectronAudioDevice record(device.localizedName(), device.modelID(),
                                     static_cast<std::uint32_t>(device.transportType()), inputSourceName(device));
    const auto label = electronAudioInputDeviceLabel(record);
    log("electronAudioInputDeviceLabel: " + record.description() + " -> " + (label ? optionalForm(*label) : "nil"));
    return label == deviceId;
}

bool videoLabelMatches(const AVCaptureDevice& device, const std::string& deviceId) {
    const std::string label = ElectronVideoCaptureDeviceMac::getVideoInputDeviceLabel(device);
    log("getVideoInputDeviceLabel: " + device.localizedName() + ", modelID: " + device.modelID() +
        ", uniqueID: " + device.uniqueID() + ", transportType: '" +
        fourCharacters(static_cast<std::uint32_t>(device.transportType())) + "' -> " + label);
    return label == deviceId;
}

template <typename Predicate>
std::vector<AVCaptureDeviceRef> select(const std::vector<AVCaptureDeviceRef>& devices, Predicate keep) {
    std::vector<AVCaptureDeviceRef> out;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(out),
                 [&](const AVCaptureDeviceRef& d) { return keep(*d); });
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The loopback device and our aggregate devices carry system sound: recording one of them as "the
// microphone" would record the computer's output instead.
bool isOurAudioDevice(const AVCaptureDevice& device) {
    const std::string& uid = device.uniqueID();
    return uid == InternalAudio::passThruDeviceUID || uid.starts_with(InternalAudio::aggregateDeviceUIDBase);
}

AVCaptureDeviceRef find(const std::string& deviceId, const avf::AVMediaType& mediaType,
                        const std::vector<AVCaptureDeviceRef>& offered) {
    if (deviceId.empty()) {
        log("No device ID provided for " + mediaType + ". This media will not be captured");
        return nullptr;
    }

    const auto devices = mediaType == avf::AVMediaTypeAudio
                             ? select(offered, [](const AVCaptureDevice& d) { return !isOurAudioDevice(d); })
                             : offered;
    log("Devices for " + mediaType + ": " + avf::describe(devices));
    if (devices.empty()) {
        log("No devices availible to match on ❌");
        return nullptr;
    }

    std::vector<AVCaptureDeviceRef> labelled;
    if (mediaType == avf::AVMediaTypeAudio)
        labelled = select(devices, [&](const AVCaptureDevice& d) { return audioLabelMatches(d, deviceId); });
    else if (mediaType == avf::AVMediaTypeVideo || mediaType == avf::AVMediaTypeMuxed)
        labelled = select(devices, [&](const AVCaptureDevice& d) { return videoLabelMatches(d, deviceId); });
    else
        return nullptr;
    if (!labelled.empty()) {
        log("Electron device match found. Returning device " + labelled.front()->localizedName());
        return labelled.front();
    }

    const auto exact = select(devices, [&](const AVCaptureDevice& d) { return d.localizedName() == deviceId; });
    if (!exact.empty()) {
        log("Exact match found. Returning device " + optionalForm(exact.front()->localizedName()));
        return AVCaptureDevice::deviceWithUniqueID(exact.front()->uniqueID());
    }
    log("No exact device match found for " + deviceId + ". Will try a partial match");

    const auto partial = select(devices, [&](const AVCaptureDevice& d) {
        return contains(deviceId, d.localizedName()) || contains(d.localizedName(), deviceId);
    });
    log("Partial match results " + deviceId + ": " + avf::describe(partial));
    if (!partial.empty()) {
        log("Partial match found. Returning device " + optionalForm(partial.front()->localizedName()));
        return AVCaptureDevice::deviceWithUniqueID(partial.front()->uniqueID());
    }

    if (const auto value = getValWithinParens(deviceId)) {
        log("Attempting to match value within parentheses (): " + *value);
        const auto within =
            select(devices, [&](const AVCaptureDevice& d) { return contains(d.localizedName(), *value); });
        if (!within.empty()) {
            log("Parentheses match found. Returning device " + optionalForm(within.front()->localizedName()));
            return AVCaptureDevice::deviceWithUniqueID(within.front()->uniqueID());
        }
    }

    log("Unable to match. Returning first device in list " + optionalForm(devices.front()->uniqueID()));
    return AVCaptureDevice::deviceWithUniqueID(devices.front()->uniqueID());
}

// The bytes of the line terminator at i, 0 for none: LF, VT, FF, CR, NEL, LS and PS end a line, as they do
// for the platform's regular expressions.
std::size_t lineTerminatorLength(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = byte(i);
    if (c >= 0x0a && c <= 0x0d)
        return 1;
    if (c == 0xc2 && byte(i + 1) == 0x85)
        return 2;
    if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9))
        return 3;
    return 0;
}

} // namespace

AVCaptureDeviceRef getCaptureDeviceForElectronId(const std::string& deviceId, const avf::AVMediaType& mediaType) {
    return getCaptureDeviceForElectronId(deviceId, mediaType, AVCaptureDevice::devicesWithMediaType(mediaType));
}

AVCaptureDeviceRef getCaptureDeviceForElectronId(const std::string& deviceId, const avf::AVMediaType& mediaType,
                                                 const std::vector<AVCaptureDeviceRef>& devices) {
    log("START getCaptureDeviceForElectronId: " + deviceId + ", MediaType: " + mediaType);
    auto device = find(deviceId, mediaType, devices);
    log("FINISH getCaptureDeviceForElectronId");
    return device;
}

std::optional<std::string> getValWithinParens(const std::string& input) {
    // One pass per line: the identifiers come from the socket and are matched on the main thread, so no
    // text may cost more than linear time. Within the first line that has one, the pair is the last ")" of
    // the line and the last "(" that has a character before it and one before that ")".
    const std::size_t n = input.size();
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start;
        std::size_t terminator = 0;
        while (end < n && (terminator = lineTerminatorLength(input, end)) == 0)
            ++end;
        // Both searches stay inside the line, so every byte is looked at a bounded number of times.
        std::size_t close = end;
        while (close > start && input[close - 1] != ')')
            --close;
        if (close >= start + 4) { // one character before "(", one inside, then ")"
            const std::size_t closeAt = close - 1;
            std::size_t open = closeAt - 1;
            while (open > start && input[open - 1] != '(')
                --open;
            if (open > start + 1) {
                const std::size_t openAt = open - 1;
                std::string value = input.substr(openAt + 1, closeAt - openAt - 1);
                printPlainLine(value);
                return value;
            }
        }
        start = end + terminator;
    }
    return std::nullopt;
}

bool shouldRecordInMono(const std::shared_ptr<avf::AVCaptureDevice>& device) {
    if (!device)
        return true;
    AudioObjectID id = kAudioObjectUnknown;
    try {
        id = CoreAudioUtilities::audioDevice(CFStringCreate(device->uniqueID()));
    } catch (...) {
        return true;
    }
    const auto config = CoreAudioUtilities::inputStreamConfig(id);
    if (!config)
        return true;
    // Summed wide: channel counts the hardware reports cannot wrap the total back to mono.
    std::uint64_t channels = 0;
    for (const auto& buffer : config->buffers())
        channels += buffer.mNumberChannels;
    return channels <= 1;
}
