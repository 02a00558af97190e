/*
 * Keeps the process-wide list of capture devices and answers the look-ups on it. Cameras are read
 * once, from a JSON file or a built-in default, while microphones are brought in line with the
 * audio system at each look-up and whenever that system reports a change. registryMutex guards the
 * list and the notice bookkeeping; notifications are collected under it and posted after it is
 * released. A device that goes away stays in the list marked as disconnected, so the look-ups
 * filter on isConnected.
 */
#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreVideo/CVPixelBuffer.h>
#include <Foundation/DispatchQueue.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace avfx {

namespace {

// Guards the device list, registryBuilt, the notice delay and the waiting microphones. Functions
// whose names end in Locked expect the caller to hold it.
ns::Lock registryMutex;
std::vector<std::shared_ptr<avf::AVCaptureDevice>>& registry() OVREL_REQUIRES(registryMutex) {
    static std::vector<std::shared_ptr<avf::AVCaptureDevice>> devices;
    return devices;
}
// False until the first allDevices call and again after resetDevices. While it is false,
// microphones are listed without delay and without a notification.
bool registryBuilt OVREL_GUARDED_BY(registryMutex) = false;

// Packs the first four characters with the first one in the highest byte; shorter text is padded
// with spaces, so "usb" and "usb " both give 0x75736220. The casts through uint8_t keep a
// character above 127 from spreading its sign bit over the others.
std::int32_t fourCC(const std::string& s) {
    std::string padded = (s + "    ").substr(0, 4);
    return std::int32_t(std::uint32_t(std::uint8_t(padded[0])) << 24 | std::uint32_t(std::uint8_t(padded[1])) << 16 |
                        std::uint32_t(std::uint8_t(padded[2])) << 8 | std::uint32_t(std::uint8_t(padded[3])));
}

std::vector<DeviceSpec> defaultSpecs() {
    DeviceSpec cam;
    cam.mediaType = avf::AVMediaTypeVideo;
    cam.name = "Synthetic Camera";
    cam.uid = "0x1420000005ac8514";
    cam.modelID = "UVC Camera VendorID_1452 ProductID_34068";
    cam.manufacturer = "Ovrel";
    cam.transport = avf::kAVCaptureDeviceTransportTypeUSB;
    cam.formats = {{640, 480, 30}, {1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}};
    // An index into formats: 1 selects 1280x720 at 30 frames per second.
    cam.activeFormat = 1;
    return {cam};
}

// A malformed devices file: what is wrong, for the one line that says so.
struct BadDevicesFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Only a missing key gives the fallback; a key that is present with another type, null included,
// makes the whole file malformed.
std::string textAt(const nlohmann::json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        throw BadDevicesFile(std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
}

// A whole number in [low, high]; a fraction or a number outside is refused rather than cast.
std::int64_t wholeAt(const nlohmann::json& object, const char* key, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) {
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    // A number written as 30.0 is a floating-point value to the parser and is refused here as
    // well.
    if (!it->is_number_integer())
        throw BadDevicesFile(std::string("\"") + key + "\" is not a whole number");
    // Unsigned values are compared as unsigned because one above the int64 range would turn
    // negative when read as signed: 18446744073709551615 would read as -1.
    const bool inRange = it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t(high)
                                                  : it->get<std::int64_t>() >= low && it->get<std::int64_t>() <= high;
    if (!inRange)
        throw BadDevicesFile(std::string("\"") + key + "\" is out of range");
    return it->get<std::int64_t>();
}

const nlohmann::json& arrayAt(const nlohmann::json& object, const char* key) {
    // Static because the function returns a reference, which has to outlive the call when the key
    // is missing. Otherwise the reference points into the caller's object.
    static const nlohmann::json empty = nlohmann::json::array();
    const auto it = object.find(key);
    if (it == object.end())
        return empty;
    if (!it->is_array())
        throw BadDevicesFile(std::string("\"") + key + "\" is not a list");
    return *it;
}

// Turns the parsed file into camera specs, throwing BadDevicesFile at the first malformed entry so
// that no half-read list is used. An object without "cameras" is valid and gives no cameras at
// all, not the default one.
std::vector<DeviceSpec> specsFrom(const nlohmann::json& config) {
    std::vector<DeviceSpec> specs;
    for (const auto& c : arrayAt(config, "cameras")) {
        if (!c.is_object())
            throw BadDevicesFile("a camera is not an object");
        DeviceSpec s;
        s.mediaType = avf::AVMediaTypeVideo;
        s.name = textAt(c, "name", "Camera");
        // The uid is what look-ups and the connection bookkeeping go by; without one the name
        // serves, and without a name "Camera".
        s.uid = textAt(c, "uid", s.name);
        s.modelID = textAt(c, "modelID", s.name);
        s.manufacturer = textAt(c, "manufacturer", "");
        s.transport = fourCC(textAt(c, "transport", "usb "));
        for (const auto& f : arrayAt(c, "formats")) {
            if (!f.is_object())
                throw BadDevicesFile("a format is not an object");
            double fps = 30.0;
            if (const auto it = f.find("fps"); it != f.end()) {
                if (!it->is_number())
                    throw BadDevicesFile("\"fps\" is not a number");
                fps = it->get<double>();
            }
            // Sizes a picture buffer can hold; rates whose frame duration is a time at all (a camera refuses
            // to start at a rate it cannot run).
            const auto width = wholeAt(f, "width", 0, 0, 16384);
            const auto height = wholeAt(f, "height", 0, 0, 16384);
            // A format with a missing or zero size, or with an unusable rate, is left out quietly,
            // whereas a size above 16384 or below 0 has already thrown in wholeAt.
            if (width > 0 && height > 0 && std::isfinite(fps) && fps >= 1e-3 && fps <= 1e6)
                s.formats.push_back(VideoFormatSpec{int(width), int(height), fps});
        }
        // The index counts the formats that were kept, not those in the file. With two formats of
        // which the first was left out, an "active" of 1 is past the end and becomes 0 below.
        s.activeFormat = std::size_t(wholeAt(c, "active", 0, 0, 1 << 20));
        // The device constructor needs at least one format and an active index inside the list;
        // this and the next check guarantee both.
        if (s.formats.empty())
            s.formats = {{1280, 720, 30}};
        if (s.activeFormat >= s.formats.size())
            s.activeFormat = 0;
        specs.push_back(s);
    }
    return specs;
}

// Cameras: the file named by OVREL_CAPTURE_DEVICES, else the built-in default. A file that cannot be read or does
// not describe cameras gives the default too, with a line on stderr that says why.
std::vector<DeviceSpec> loadSpecs() {
    const char* path = std::getenv("OVREL_CAPTURE_DEVICES");
    if (!path || !*path)
        return defaultSpecs();
    std::ifstream in(path);
    // With exceptions off, a parse failure yields a discarded value. That is not an object, so an
    // unopened file, broken JSON and a top-level list all end in the same message.
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (!config.is_object()) {
        std::fprintf(stderr, "OVREL_CAPTURE_DEVICES: cannot read %s; using the built-in devices\n", path);
        return defaultSpecs();
    }
    try {
        return specsFrom(config);
    } catch (const BadDevicesFile& e) {
        std::fprintf(stderr, "OVREL_CAPTURE_DEVICES: %s: %s; using the built-in devices\n", path, e.what());
        return defaultSpecs();
    }
}

} // namespace

namespace {

using NoticeClock = std::chrono::steady_clock;
using Notices = std::vector<std::pair<const char*, const void*>>;

// The test's choice of the notice delay, and when each not yet noticed microphone was first seen in the audio
// system.
std::optional<std::optional<std::chrono::milliseconds>> noticeDelayOverride OVREL_GUARDED_BY(registryMutex);
// Keyed by uid. An entry lasts until the microphone is noticed, leaves the audio system or the
// devices are reset.
std::map<std::string, NoticeClock::time_point> unnoticedSince OVREL_GUARDED_BY(registryMutex);

// Unset or empty text means no delay, and an empty optional means never. "250" gives 250 ms, while
// "250ms" and "-5" are reported on stderr and count as zero.
std::optional<std::chrono::milliseconds> noticeDelayFromEnvironment() {
    const char* text = std::getenv("OVREL_SIM_CAPTURE_NOTICE_DELAY_MS");
    if (!text || !*text)
        return std::chrono::milliseconds(0);
    if (std::strcmp(text, "never") == 0)
        return std::nullopt;
    char* end = nullptr;
    long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms < 0) {
        std::fprintf(stderr, "OVREL_SIM_CAPTURE_NOTICE_DELAY_MS: not a delay: %s; noticing at once\n", text);
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(ms);
}

std::optional<std::chrono::milliseconds> noticeDelayLocked() OVREL_REQUIRES(registryMutex) {
    // The outer optional says whether a delay has been chosen, the inner one whether it ever ends.
    // The environment is read on the first need and kept until resetDevices clears it.
    if (!noticeDelayOverride)
        noticeDelayOverride = noticeDelayFromEnvironment();
    return *noticeDelayOverride;
}

// Whether a microphone that has (re)appeared in the audio system may be listed now; when it is still to wait,
// `recheckIn` gets the time left the first time it is seen, so that one look is scheduled for it.
bool noticedLocked(const std::string& uid, std::vector<NoticeClock::duration>& recheckIn)
    OVREL_REQUIRES(registryMutex) {
    const auto delay = noticeDelayLocked();
    const auto now = NoticeClock::now();
    if (delay && delay->count() == 0) {
        // The delay may have been set to zero while this microphone was waiting, so its entry is
        // dropped.
        unnoticedSince.erase(uid);
        return true;
    }
    // try_emplace keeps the time of the first sighting, so repeated looks do not push the due time
    // back. With a delay of 500 ms, the first look asks for another in 500 ms, one at 200 ms
    // answers false and asks for nothing, and one at 500 ms or later answers true.
    auto [it, firstSeen] = unnoticedSince.try_emplace(uid, now);
    if (!delay)
        return false;
    const auto due = it->second + *delay;
    if (now >= due) {
        unnoticedSince.erase(it);
        return true;
    }
    if (firstSeen)
        recheckIn.push_back(due - now);
    return false;
}

// Call it without registryMutex: an observer that looks up devices takes that lock itself.
void postAll(const Notices& notices) {
    for (const auto& [name, device] : notices)
        postNotification(name, device);
}

// Declared ahead because the two call each other: syncMicrophones schedules looks, and a look runs
// syncMicrophones.
void scheduleLooks(const std::vector<NoticeClock::duration>& recheckIn);

} // namespace

// Brings the microphones in line with the audio system's input devices; returns the notifications to post.
Notices syncMicrophonesLocked(std::vector<NoticeClock::duration>& recheckIn) OVREL_REQUIRES(registryMutex) {
    Notices notices;
    auto mics = audioSystemMicrophones();
    auto& devices = registry();
    for (const auto& spec : mics) {
        // The media type is compared too, so a camera that shares the uid is not taken for the
        // microphone.
        auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
            return d->hasMediaType(avf::AVMediaTypeAudio) && d->uniqueID() == spec.uid;
        });
        if (it == devices.end()) {
            // During the first build registryBuilt is still false, so microphones already present
            // skip the delay, and below they skip the notification.
            if (registryBuilt && !noticedLocked(spec.uid, recheckIn))
                continue;
            devices.push_back(std::make_shared<avf::AVCaptureDevice>(spec));
            if (registryBuilt)
                notices.emplace_back(avf::AVCaptureDeviceWasConnectedNotification, devices.back().get());
        } else if (!(*it)->isConnected() && !heldDisconnected(spec.uid) && noticedLocked(spec.uid, recheckIn)) {
            (*it)->setConnected(true);
            notices.emplace_back(avf::AVCaptureDeviceWasConnectedNotification, it->get());
        }
    }
    // A device that went again before it was noticed is forgotten.
    std::erase_if(unnoticedSince, [&](const auto& entry) {
        return std::none_of(mics.begin(), mics.end(), [&](const DeviceSpec& s) { return s.uid == entry.first; });
    });
    for (auto& d : devices) {
        // Only connected microphones that came from the audio system can be found missing there;
        // cameras are left alone.
        if (!d->hasMediaType(avf::AVMediaTypeAudio) || !d->spec().halDevice || !d->isConnected())
            continue;
        bool present =
            std::any_of(mics.begin(), mics.end(), [&](const DeviceSpec& s) { return s.uid == d->uniqueID(); });
        if (!present) {
            // The device stays in the list, so the same object is marked connected again when its
            // uid returns, and references held by callers keep referring to it.
            d->setConnected(false);
            notices.emplace_back(avf::AVCaptureDeviceWasDisconnectedNotification, d.get());
        }
    }
    return notices;
}

void syncMicrophones() {
    Notices notices;
    std::vector<NoticeClock::duration> recheckIn;
    {
        ns::LockGuard lock(registryMutex);
        // Before the first look-up, or after a reset, there is no list to update; a late look that
        // arrives then does nothing, and the next allDevices call builds the list afresh.
        if (!registryBuilt)
            return;
        notices = syncMicrophonesLocked(recheckIn);
    }
    postAll(notices);
    scheduleLooks(recheckIn);
}

namespace {

// The late look runs on a platform queue, so the connection notification comes from there as on the platform.
void scheduleLooks(const std::vector<NoticeClock::duration>& recheckIn) {
    // Each look synchronizes all microphones, not just the one it was scheduled for, so a look
    // that finds nothing due is harmless.
    for (const auto& wait : recheckIn)
        dispatch::DispatchQueue::global()->asyncAfter(dispatch::DispatchTime::now() + wait, [] { syncMicrophones(); });
}

} // namespace

// Returns connected and disconnected devices alike, after a fresh synchronization. A plain look-up
// can therefore post connection notifications on the calling thread.
std::vector<std::shared_ptr<avf::AVCaptureDevice>> allDevices() {
    Notices notices;
    std::vector<NoticeClock::duration> recheckIn;
    std::vector<std::shared_ptr<avf::AVCaptureDevice>> out;
    bool first = false;
    {
        ns::LockGuard lock(registryMutex);
        if (!registryBuilt) {
            for (const auto& spec : loadSpecs())
                registry().push_back(std::make_shared<avf::AVCaptureDevice>(spec));
            syncMicrophonesLocked(recheckIn);
            // Set only after the synchronization above, which relies on it being false to list the
            // present microphones at once.
            registryBuilt = true;
            first = true;
        } else {
            notices = syncMicrophonesLocked(recheckIn);
        }
        out = registry();
    }
    postAll(notices);
    scheduleLooks(recheckIn);
    if (first) {
        // The once flag outlives resetDevices, so a rebuilt registry does not register a second
        // watcher.
        static std::once_flag watching;
        std::call_once(watching, [] { watchAudioSystemDevices(syncMicrophones); });
    }
    return out;
}

void resetDevices() {
    ns::LockGuard lock(registryMutex);
    registry().clear();
    registryBuilt = false;
    noticeDelayOverride.reset();
    unnoticedSince.clear();
}

// An empty delay is stored as a chosen value meaning never; it does not bring the environment's
// value back, which takes resetDevices. The new delay counts from the next synchronization.
void setNoticeDelay(std::optional<std::chrono::milliseconds> delay) {
    ns::LockGuard lock(registryMutex);
    noticeDelayOverride = delay;
}

} // namespace avfx

namespace avf {

namespace {

// The reverse of fourCC, highest byte first: 0x75736220 gives "usb ".
std::string fourCCText(std::uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char((code >> shift) & 0xff));
    return s;
}

} // namespace

AVCaptureDeviceFormat::AVCaptureDeviceFormat(AVMediaType mediaType, CMFormatDescriptionRef formatDescription,
                                             std::vector<AVFrameRateRange> ranges)
    : mediaType_(std::move(mediaType)), formatDescription_(std::move(formatDescription)), ranges_(std::move(ranges)) {}

// A 1280x720 camera format at up to 30 frames per second reads <AVCaptureDeviceFormat
// 'vide'/'420v' 1280x720, { 1-30 fps}>.
std::string AVCaptureDeviceFormat::description() const {
    std::ostringstream out;
    out << "<AVCaptureDeviceFormat '" << mediaType_ << "'/'"
        << fourCCText(CMFormatDescriptionGetMediaSubType(formatDescription_)) << "'";
    if (mediaType_ == AVMediaTypeVideo) {
        auto d = CMVideoFormatDescriptionGetDimensions(formatDescription_);
        out << " " << d.width << "x" << d.height << ", {";
        for (const auto& r : ranges_)
            out << " " << r.minFrameRate << "-" << r.maxFrameRate << " fps";
        out << "}";
    }
    out << ">";
    return out.str();
}

AVCaptureDevice::AVCaptureDevice(const avfx::DeviceSpec& spec) : spec_(std::make_unique<avfx::DeviceSpec>(spec)) {
    if (spec.mediaType == AVMediaTypeVideo) {
        for (const auto& f : spec.formats) {
            CMVideoFormatDescriptionRef desc;
            // The rate is not part of the format description, so two formats of the same size,
            // such as 1280x720 at 30 and at 60, differ only in their frame rate range. At 30 the
            // shortest frame duration is 33333/1000000 s, and the longest is one second.
            CMVideoFormatDescriptionCreate(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, f.width, f.height, &desc);
            AVFrameRateRange range{1, f.maxFrameRate, CMTimeMakeWithSeconds(1.0 / f.maxFrameRate, 1000000),
                                   CMTimeMake(1, 1)};
            formats_.push_back(
                std::make_shared<AVCaptureDeviceFormat>(AVMediaTypeVideo, desc, std::vector<AVFrameRateRange>{range}));
        }
        // at throws for an index outside the list, so a spec has to carry at least one format and
        // a valid activeFormat.
        active_ = formats_.at(spec.activeFormat);
    } else {
        AudioStreamBasicDescription asbd;
        asbd.mSampleRate = spec.sampleRate;
        asbd.mFormatID = kAudioFormatLinearPCM;
        asbd.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
        asbd.mChannelsPerFrame = UInt32(spec.channels);
        asbd.mBitsPerChannel = 32;
        // One 32-bit float per channel, so a stereo frame takes 8 bytes; with one frame per
        // packet, the packet is the same size.
        asbd.mBytesPerFrame = asbd.mBytesPerPacket = 4 * UInt32(spec.channels);
        asbd.mFramesPerPacket = 1;
        CMAudioFormatDescriptionRef desc;
        CMAudioFormatDescriptionCreate(&asbd, &desc);
        formats_.push_back(
            std::make_shared<AVCaptureDeviceFormat>(AVMediaTypeAudio, desc, std::vector<AVFrameRateRange>{}));
        active_ = formats_.front();
    }
}

AVCaptureDevice::~AVCaptureDevice() = default;

std::vector<AVCaptureDeviceRef> AVCaptureDevice::devicesWithMediaType(const AVMediaType& mediaType) {
    std::vector<AVCaptureDeviceRef> out;
    for (auto& d : avfx::allDevices())
        if (d->hasMediaType(mediaType) && d->isConnected())
            out.push_back(d);
    return out;
}

AVCaptureDeviceRef AVCaptureDevice::deviceWithUniqueID(const std::string& uniqueID) {
    // A device that is known but disconnected gives null, just like an unknown ID.
    for (auto& d : avfx::allDevices())
        if (d->uniqueID() == uniqueID && d->isConnected())
            return d;
    return nullptr;
}

AVCaptureDeviceRef AVCaptureDevice::defaultDeviceWithMediaType(const AVMediaType& mediaType) {
    auto devices = devicesWithMediaType(mediaType);
    // The first connected device in list order. For cameras that is the order of the devices file,
    // not a stated preference.
    return devices.empty() ? nullptr : devices.front();
}

const std::string& AVCaptureDevice::localizedName() const {
    return spec_->name;
}
const std::string& AVCaptureDevice::uniqueID() const {
    return spec_->uid;
}
const std::string& AVCaptureDevice::modelID() const {
    return spec_->modelID;
}
const std::string& AVCaptureDevice::manufacturer() const {
    return spec_->manufacturer;
}
std::int32_t AVCaptureDevice::transportType() const {
    return spec_->transport;
}

bool AVCaptureDevice::hasMediaType(const AVMediaType& mediaType) const {
    return mediaType == spec_->mediaType;
}

bool AVCaptureDevice::isConnected() const {
    ns::LockGuard lock(mutex_);
    return connected_;
}

bool AVCaptureDevice::isSuspended() const {
    return avfx::deviceSuspended(spec_->uid);
}

// Records the state without telling anyone; posting the matching notification is up to the caller.
void AVCaptureDevice::setConnected(bool connected) {
    ns::LockGuard lock(mutex_);
    connected_ = connected;
}

const std::vector<AVCaptureDeviceFormatRef>& AVCaptureDevice::formats() const {
    return formats_;
}

AVCaptureDeviceFormatRef AVCaptureDevice::activeFormat() const {
    ns::LockGuard lock(mutex_);
    return active_;
}

bool AVCaptureDevice::setActiveFormat(const AVCaptureDeviceFormatRef& format) {
    ns::LockGuard lock(mutex_);
    // Needs lockForConfiguration first. The search compares pointers, so the format has to be one
    // of the objects from formats(); a separate object with the same content is refused.
    if (!locked_ || std::find(formats_.begin(), formats_.end(), format) == formats_.end())
        return false;
    active_ = format;
    return true;
}

// The configuration lock is a plain flag that records no owner, so a second call fails even for
// the caller that already holds it. A disconnected device is reported as such whether or not it is
// locked, and error may be null.
bool AVCaptureDevice::lockForConfiguration(ns::ErrorPtr* error) {
    ns::LockGuard lock(mutex_);
    long code = !connected_ ? long(AVErrorDeviceNotConnected)
                : locked_   ? long(AVErrorDeviceLockedForConfigurationByAnotherProcess)
                            : 0L;
    if (code) {
        if (error)
            *error = std::make_shared<AVError>(code);
        return false;
    }
    locked_ = true;
    return true;
}

void AVCaptureDevice::unlockForConfiguration() {
    ns::LockGuard lock(mutex_);
    locked_ = false;
}

std::string AVCaptureDevice::description() const {
    return spec_->name + " (" + spec_->uid + ")";
}

// Gives "[A (1), B (2)]" for two devices named A and B with the IDs 1 and 2, and "[]" for none.
std::string describe(const std::vector<AVCaptureDeviceRef>& devices) {
    std::string out = "[";
    for (size_t i = 0; i < devices.size(); ++i)
        out += (i ? ", " : "") + devices[i]->description();
    return out + "]";
}

} // namespace avf

namespace avf::testing {

void setNewMicrophoneNoticeDelay(std::optional<std::chrono::milliseconds> delay) {
    avfx::setNoticeDelay(delay);
}

} // namespace avf::testing
