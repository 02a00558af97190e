// The world as JSON: loading, the built-in default, writing it back after changes, and the plug-in folder
// where installed drivers appear.

#include "World.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace halsim {

// Turns JSON text into a running world and the running world back into JSON, with numbers and
// codes checked on the way in. reset() parses everything into plain specs, then clears the old
// world and builds devices, aggregates, driver devices, defaults and apps, in that order. While it
// builds, loading_ holds back persist(), which otherwise passes the text of toJSON() on for
// writing. rescanPlugIns() compares the driver folder with the devices that came from it, and
// removes or adds devices to match. These methods take no lock themselves; the world's constructor
// holds it around reset().
DeviceSpec loopbackDeviceSpec(SInt32 version) {
    DeviceSpec s;
    s.uid = "OvrelBGMDevice";
    s.name = "Ovrel Background Music Device";
    s.manufacturer = "Ovrel";
    s.modelUID = "OvrelBGMDevice:Model";
    s.transport = kAudioDeviceTransportTypeVirtual;
    s.inputStreams = {2};
    s.outputStreams = {2};
    s.sampleRate = 44100.0;
    s.sampleRates = {44100.0, 48000.0};
    s.volume = 1.0f;
    s.loopback = true;
    s.driverVersion = version;
    return s;
}

} // namespace halsim

namespace halsim::detail {

using json = nlohmann::ordered_json;

namespace {

// A code as the file keeps it: its four characters, or its number when they are no UTF-8 text (a code read as a
// number may be anything), which codeOf reads back the same and without which the world could not be written.
json fourCC(UInt32 code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // The highest byte comes first: 0x696D6963 becomes "imic".
        s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    json text = s;
    // The dump is only a test: the JSON library throws a type_error for a string that is not
    // UTF-8, and its text is thrown away.
    try {
        (void)text.dump();
    } catch (const json::type_error&) {
        return code;
    }
    return text;
}

[[noreturn]] void refuse(const std::string& key, const std::string& what) {
    throw std::runtime_error("\"" + key + "\" " + what);
}

// A number of the world file: finite and within [lo, hi], else the world is refused (a value the engine
// cannot run with would crash or stall it later).
double numberIn(const json& j, const std::string& key, double lo, double hi) {
    if (!j.is_number()) {
        refuse(key, "must be a number");
    }
    const double v = j.get<double>();
    // NaN compares false with both bounds and would pass them, so finiteness is tested on its own.
    if (!std::isfinite(v) || v < lo || v > hi) {
        refuse(key, "out of range");
    }
    return v;
}

// Only a missing key gives the fallback, which is not checked against the range. A key that is
// present but null is refused as not a number.
double numberIn(const json& object, const std::string& key, double fallback, double lo, double hi) {
    return object.contains(key) ? numberIn(object.at(key), key, lo, hi) : fallback;
}

// A whole number within [lo, hi]; a fraction or an out-of-range value refuses the world.
std::int64_t integerIn(const json& j, const std::string& key, std::int64_t lo, std::int64_t hi) {
    // The test is on how the number was written: 2.0 is read as a floating-point value and is
    // refused, although it has no fraction.
    if (!j.is_number_integer()) {
        refuse(key, "must be a whole number");
    }
    // The library keeps non-negative integers as unsigned, so the upper bound is compared before
    // the cast to signed. Otherwise 18446744073709551615 would turn into -1 and could pass a range
    // that allows negatives. This needs a `hi` that is not negative.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi) || static_cast<std::int64_t>(v) < lo) {
            refuse(key, "out of range");
        }
        return static_cast<std::int64_t>(v);
    }
    const auto v = j.get<std::int64_t>();
    if (v < lo || v > hi) {
        refuse(key, "out of range");
    }
    return v;
}

// Channels of each stream.
std::vector<UInt32> streamsIn(const json& j, const std::string& key) {
    if (!j.is_array()) {
        refuse(key, "must be a list");
    }
    std::vector<UInt32> streams;
    for (const auto& channels : j) {
        // [2, 1] means two streams, the first with two channels and the second with one. An entry
        // of 0 is accepted, and an empty list means no streams in that direction.
        streams.push_back(static_cast<UInt32>(integerIn(channels, key, 0, 64)));
    }
    return streams;
}

UInt32 codeOf(const json& j) {
    if (j.is_number()) {
        // The number form that fourCC() falls back to. The upper bound is the largest 32-bit
        // value, so the cast loses nothing.
        return static_cast<UInt32>(integerIn(j, "code", 0, 0xFFFFFFFF));
    }
    const std::string s = j.get<std::string>();
    if (s.size() != 4) {
        throw std::runtime_error("four-character code expected, got \"" + s + "\"");
    }
    // Each char goes through UInt8 first: where char is signed, a byte of 0x80 or more would
    // otherwise extend its sign over the higher bytes.
    return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}

const char* kindName(SignalSpec::Kind k) {
    switch (k) {
    case SignalSpec::Kind::tone:
        return "tone";
    case SignalSpec::Kind::noise:
        return "noise";
    case SignalSpec::Kind::wav:
        return "wav";
    default:
        return "silence";
    }
}

// Reads the fields whatever the type is, so a bad "frequency" refuses even a noise signal. An
// empty object gives silence, which reset() uses for an app without a "signal".
SignalSpec signalFrom(const json& j) {
    SignalSpec s;
    const std::string type = j.value("type", "silence");
    if (type == "tone") {
        s.kind = SignalSpec::Kind::tone;
    } else if (type == "noise") {
        s.kind = SignalSpec::Kind::noise;
    } else if (type == "wav") {
        s.kind = SignalSpec::Kind::wav;
    } else if (type != "silence") {
        throw std::runtime_error("unknown signal type \"" + type + "\"");
    }
    s.frequency = numberIn(j, "frequency", s.frequency, 0, 1e6);
    s.amplitude = numberIn(j, "amplitude", s.amplitude, -1e6, 1e6);
    s.path = j.value("path", std::string());
    s.loop = j.value("loop", true);
    // "host" is the only clock that can be named; without the key the spec keeps its default.
    if (j.contains("clock")) {
        const std::string clock = j.value("clock", std::string());
        if (clock != "host") {
            throw std::runtime_error("unknown signal clock \"" + clock + "\"");
        }
        s.clock = SignalSpec::Clock::host;
    }
    return s;
}

// Writes only the fields that the kind uses. A path given with a tone is therefore gone after the
// first write, and signalFrom() fills the defaults in again on the next load.
json signalTo(const SignalSpec& s) {
    json j = {{"type", kindName(s.kind)}};
    if (s.kind == SignalSpec::Kind::tone) {
        j["frequency"] = s.frequency;
    }
    if (s.kind == SignalSpec::Kind::tone || s.kind == SignalSpec::Kind::noise) {
        j["amplitude"] = s.amplitude;
    }
    if (s.kind == SignalSpec::Kind::wav) {
        j["path"] = s.path;
        j["loop"] = s.loop;
    }
    if (s.clock == SignalSpec::Clock::host) {
        j["clock"] = "host";
    }
    return j;
}

// Starts from a default or loopback spec and lets the keys that are present replace its values.
// World files and the Info.json of drivers both come through here, so the same limits hold for
// both.
DeviceSpec deviceFrom(const json& j) {
    DeviceSpec s;
    if (j.value("kind", std::string()) == "loopback") {
        s = loopbackDeviceSpec(4);
        // The template's version must not stand in for a missing one: a loopback device has a
        // version only if "version" is given below, and deviceTo() likewise leaves out one that is
        // not set.
        s.driverVersion.reset();
    }
    s.uid = j.value("uid", s.uid);
    if (s.uid.empty()) {
        throw std::runtime_error("a device without \"uid\"");
    }
    s.name = j.value("name", s.name.empty() ? s.uid : s.name);
    s.manufacturer = j.value("manufacturer", s.manufacturer);
    s.modelUID = j.value("modelUID", s.modelUID);
    if (j.contains("transport")) {
        s.transport = codeOf(j["transport"]);
    }
    if (j.contains("input")) {
        s.inputStreams = streamsIn(j["input"], "input");
    }
    if (j.contains("output")) {
        s.outputStreams = streamsIn(j["output"], "output");
    }
    if (s.inputStreams.size() > 64 || s.outputStreams.size() > 64) {
        refuse("input", "has too many streams");
    }
    constexpr double kLowestRate = 1000, kHighestRate = 768000;
    s.sampleRate = numberIn(j, "sampleRate", s.sampleRate, kLowestRate, kHighestRate);
    if (j.contains("sampleRates")) {
        if (!j["sampleRates"].is_array()) {
            refuse("sampleRates", "must be a list");
        }
        s.sampleRates.clear();
        for (const auto& rate : j["sampleRates"]) {
            s.sampleRates.push_back(numberIn(rate, "sampleRates", kLowestRate, kHighestRate));
        }
    }
    if (j.contains("bufferFrames")) {
        s.bufferFrames = static_cast<UInt32>(integerIn(j["bufferFrames"], "bufferFrames", 1, 16384));
    }
    s.clockDrift = numberIn(j, "clockDrift", s.clockDrift, -0.05, 0.05);
    // Three cases: no key keeps the volume the spec started with, null takes the volume away, and
    // a number sets it.
    if (j.contains("volume")) {
        if (j["volume"].is_null()) {
            s.volume.reset();
        } else {
            s.volume = static_cast<Float32>(numberIn(j["volume"], "volume", -1e6, 1e6));
        }
    }
    if (j.contains("dataSources")) {
        s.dataSources.clear();
        for (const auto& ds : j["dataSources"]) {
            s.dataSources.push_back(DataSource{codeOf(ds.at("id")), ds.value("name", std::string())});
        }
        // The first source listed is the selected one unless "dataSource" names another. That key
        // has to be read after the list, or this line would undo it.
        s.dataSource = s.dataSources.empty() ? 0 : s.dataSources.front().id;
    }
    if (j.contains("dataSource")) {
        s.dataSource = codeOf(j["dataSource"]);
    }
    if (j.contains("signal")) {
        s.signal = signalFrom(j["signal"]);
    }
    // A null echo counts as none. In an echo object "from" is required, and at() throws without
    // it; delay, in seconds, and gain default to 0.
    if (j.contains("echo") && !j["echo"].is_null()) {
        const auto& e = j["echo"];
        s.echo = EchoSpec{e.at("from").get<std::string>(), numberIn(e, "delay", 0.0, 0, 10),
                          numberIn(e, "gain", 0.0, -1e6, 1e6)};
    }
    if (j.contains("record")) {
        s.recordSeconds = numberIn(j["record"], "seconds", s.recordSeconds, 0, 3600);
        s.recordWavPath = j["record"].value("wav", std::string());
    }
    if (j.contains("version")) {
        s.driverVersion = static_cast<SInt32>(integerIn(j["version"], "version", INT32_MIN, INT32_MAX));
    }
    s.canBeDefault = j.value("canBeDefault", s.canBeDefault);
    s.enforceCanBeDefault = j.value("enforceCanBeDefault", s.enforceCanBeDefault);
    s.pluginPath = j.value("plugin", std::string());
    return s;
}

// The counterpart of deviceFrom(), using the same keys. Several keys are written only when they
// apply, such as the drift when it is not 0 or the data sources when there are some, which keeps
// the file short.
json deviceTo(const DeviceSpec& s) {
    json j;
    j["uid"] = s.uid;
    if (s.loopback) {
        j["kind"] = "loopback";
    }
    j["name"] = s.name;
    j["manufacturer"] = s.manufacturer;
    j["modelUID"] = s.modelUID;
    j["transport"] = fourCC(s.transport);
    j["input"] = s.inputStreams;
    j["output"] = s.outputStreams;
    j["sampleRate"] = s.sampleRate;
    j["sampleRates"] = s.sampleRates;
    j["bufferFrames"] = s.bufferFrames;
    if (s.clockDrift != 0) {
        j["clockDrift"] = s.clockDrift;
    }
    if (s.volume) {
        j["volume"] = *s.volume;
    }
    if (!s.dataSources.empty()) {
        json sources = json::array();
        for (const auto& ds : s.dataSources) {
            sources.push_back({{"id", fourCC(ds.id)}, {"name", ds.name}});
        }
        j["dataSources"] = sources;
        j["dataSource"] = fourCC(s.dataSource);
    }
    // A loopback device gets no "signal" here even though it has input streams.
    if (!s.inputStreams.empty() && !s.loopback) {
        j["signal"] = signalTo(s.signal);
    }
    if (s.echo) {
        j["echo"] = {{"from", s.echo->fromUID}, {"delay", s.echo->delaySeconds}, {"gain", s.echo->gain}};
    }
    if (!s.outputStreams.empty()) {
        j["record"] = {{"seconds", s.recordSeconds}};
        if (!s.recordWavPath.empty()) {
            j["record"]["wav"] = s.recordWavPath;
        }
    }
    if (s.loopback) {
        if (s.driverVersion) {
            j["version"] = *s.driverVersion;
        }
        j["canBeDefault"] = s.canBeDefault;
        j["enforceCanBeDefault"] = s.enforceCanBeDefault;
    }
    if (!s.pluginPath.empty()) {
        j["plugin"] = s.pluginPath;
    }
    return j;
}

// Goes through the same parser as a world file, so it must satisfy the same checks. Its microphone
// names no "dataSource" and so gets "imic", the first in its list, and without a "clock" the world
// does not use the manual clock.
const char* kBuiltInWorld = R"({
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.",
     "modelUID": "Built-in Output:Apple Inc.", "transport": "bltn", "output": [2],
     "sampleRate": 44100, "sampleRates": [44100, 48000], "volume": 0.5},
    {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
     "modelUID": "Built-in Microphone:Apple Inc.", "transport": "bltn", "input": [1],
     "sampleRate": 44100, "sampleRates": [44100, 48000],
     "dataSources": [{"id": "imic", "name": "Internal Microphone"}],
     "signal": {"type": "tone", "frequency": 440, "amplitude": 0.05}}
  ],
  "defaultOutput": "BuiltInSpeakerDevice",
  "defaultInput": "BuiltInMicrophoneDevice"
})";

} // namespace

// Leaves `out` untouched when the file cannot be opened. An empty file counts as read and gives an
// empty string, which the JSON parser then rejects for a driver.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// deviceRemoved() runs for each device while all of them are still in the map; only then are the
// records dropped. Streams, apps and the defaults hold device IDs, so they go together with the
// devices.
void World::clear() {
    for (auto& [id, d] : devices_) {
        deviceRemoved(*d);
    }
    devices_.clear();
    streams_.clear();
    apps_.clear();
    audioSystemLost = false;
    faults_.clear();
    defaultOutput_ = defaultInput_ = 0;
}

// Empty text loads the built-in world but still keeps `path`, so later changes are written there.
// Throws std::runtime_error for text it cannot accept.
void World::reset(const std::string& jsonText, const std::string& path) {
    json world;
    if (jsonText.empty()) {
        world = json::parse(kBuiltInWorld);
    } else {
        try {
            world = json::parse(jsonText);
        } catch (const json::exception& e) {
            throw std::runtime_error(std::string("malformed audio world: ") + e.what());
        }
    }
    // Parse everything before anything changes, so a malformed world leaves the old one in place.
    struct AggregateSpec {
        std::string name, uid, master;
        std::vector<std::string> subdevices;
    };
    struct AppSpec {
        std::string bundleID;
        SignalSpec signal;
    };
    std::vector<DeviceSpec> specs;
    std::vector<AggregateSpec> aggregates;
    std::vector<AppSpec> apps;
    std::string processBundleID, defaultOutputUID, defaultInputUID, appsText, clockText;
    try {
        if (!world.is_object()) {
            throw std::runtime_error("malformed audio world: not an object");
        }
        for (const auto& d : world.value("devices", json::array())) {
            specs.push_back(deviceFrom(d));
        }
        for (const auto& a : world.value("aggregates", json::array())) {
            AggregateSpec aggregate{
                a.value("name", std::string()), a.value("uid", std::string()), a.value("master", std::string()), {}};
            for (const auto& sub : a.value("subdevices", json::array())) {
                aggregate.subdevices.push_back(sub.get<std::string>());
            }
            aggregates.push_back(std::move(aggregate));
        }
        const json appList = world.value("apps", json::array());
        for (const auto& app : appList) {
            apps.push_back(
                AppSpec{app.value("bundleID", std::string()), signalFrom(app.value("signal", json::object()))});
        }
        // Kept as text for toJSON(), including keys that signalFrom() does not read.
        appsText = appList.dump();
        processBundleID = world.value("processBundleID", std::string("com.ovrel.recorder"));
        defaultOutputUID = world.value("defaultOutput", std::string());
        defaultInputUID = world.value("defaultInput", std::string());
        clockText = world.value("clock", std::string());
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("malformed audio world: ") + e.what());
    }
    clear();
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
    // From here to the end of the build, persist() does nothing, so a half-built world never
    // replaces the file at the new path.
    loading_ = true;
    path_ = path;
    const char* plugins = std::getenv("OVREL_SIM_AUDIO_PLUGINS");
    // The environment variable wins; otherwise "/tmp/w.json" gives "/tmp/w.json.plugins". With
    // neither, the folder name is empty and rescanPlugIns() returns at once.
    pluginDir_ = (plugins && *plugins) ? plugins : (path.empty() ? "" : path + ".plugins");
    pluginStamp_.clear();
    processBundleID_ = processBundleID;
    epoch_ = static_cast<double>(now());
    for (const auto& spec : specs) {
        if (!spec.pluginPath.empty() && access((spec.pluginPath + "/Contents/Info.json").c_str(), R_OK) != 0) {
            continue; // its driver was removed since
        }
        addDevice(spec, false);
    }
    // Aggregates name their sub-devices by UID, so the plain devices have to exist first. One that
    // cannot be created is reported and left out, and the rest of the world still loads.
    for (const auto& a : aggregates) {
        auto description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
        CFDictionarySetValue(description, CFStringCreate("name"), CFStringCreate(a.name));
        CFDictionarySetValue(description, CFStringCreate("uid"), CFStringCreate(a.uid));
        CFDictionarySetValue(description, CFStringCreate("master"), CFStringCreate(a.master));
        auto subs = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
        for (const auto& sub : a.subdevices) {
            CFArrayAppendValue(subs, CFStringCreate(sub));
        }
        CFDictionarySetValue(description, CFStringCreate("subdevices"), subs);
        AudioObjectID id = 0;
        if (createAggregate(description, &id) != noErr) {
            std::fprintf(stderr, "audio world: aggregate %s dropped: a sub-device is missing\n", a.uid.c_str());
        }
    }
    // Comes after the file's devices, so that a driver device listed there keeps its saved state
    // and only new bundles add one. It comes before the defaults, so that these can name a device
    // just added.
    rescanPlugIns(false);
    defaultOutput_ = idForUID(defaultOutputUID);
    defaultInput_ = idForUID(defaultInputUID);
    // Fills a default that is still 0 with the lowest device ID that has channels in that
    // direction. Aggregates and loopback devices are passed over, so a default stays 0 when
    // nothing else fits.
    for (auto& [id, d] : devices_) {
        if (defaultOutput_ == 0 && d->outputChannels() > 0 && !d->aggregate && !d->spec.loopback) {
            defaultOutput_ = id;
        }
        if (defaultInput_ == 0 && d->inputChannels() > 0 && !d->aggregate && !d->spec.loopback) {
            defaultInput_ = id;
        }
    }
    loadedApps_ = appsText;
    loadedClock_ = clockText;
    for (const auto& app : apps) {
        startApp(app.bundleID, app.signal);
    }
    // Has to be cleared before the persist() below, which would otherwise return without writing
    // the finished world.
    loading_ = false;
    useManualClock(loadedClock_ == "manual");
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 0, true);
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 0, true);
    updateClients();
    persist();
}

// Devices come out in order of their IDs, and the ordered JSON type keeps keys in the order they
// were set, so an unchanged world gives the same text again.
std::string World::toJSON() {
    json world;
    json devices = json::array();
    json aggregates = json::array();
    for (auto& [id, d] : devices_) {
        if (d->aggregate) {
            aggregates.push_back(
                {{"name", d->spec.name}, {"uid", d->spec.uid}, {"subdevices", d->subUIDs}, {"master", d->masterUID}});
        } else {
            devices.push_back(deviceTo(d->spec));
        }
    }
    world["devices"] = devices;
    Device* out = device(defaultOutput_);
    Device* in = device(defaultInput_);
    // A default that matches no device is written as an empty string.
    world["defaultOutput"] = out ? out->spec.uid : "";
    world["defaultInput"] = in ? in->spec.uid : "";
    world["aggregates"] = aggregates;
    world["processBundleID"] = processBundleID_;
    // Taken from the loaded text and not from apps_, so apps started while the program runs are
    // not saved.
    world["apps"] = json::parse(loadedApps_);
    if (!loadedClock_.empty()) {
        world["clock"] = loadedClock_;
    }
    return world.dump(2) + "\n";
}

void World::persist() {
    // A world without a path, such as the fallback after a refused file, lives in memory only.
    if (path_.empty() || loading_) {
        return;
    }
    mutex.stageFileWrite(path_, toJSON());
}

std::string World::worldPath() {
    return path_;
}

std::string World::pluginDirectory() {
    return pluginDir_;
}

// With onlyIfChanged set, costs a single stat() while the folder stays as it is; otherwise the
// folder is read every time.
void World::rescanPlugIns(bool onlyIfChanged) {
    if (pluginDir_.empty() || mirrorsServer) {
        return;
    }
    // The folder's own change time moves whenever a bundle is added or removed.
    struct stat st {};
    // A missing folder has a stamp of its own, so its disappearance counts as a change, and the
    // empty result below then removes the driver devices. The inode tells a replaced folder from
    // the old one even if the times agree: 12 s, 500 ns and inode 42 give "12.500/42".
    std::string stamp = "absent";
    if (stat(pluginDir_.c_str(), &st) == 0) {
        stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                std::to_string(st.st_ino);
    }
    if (onlyIfChanged && stamp == pluginStamp_) {
        return;
    }
    pluginStamp_ = stamp;
    std::vector<std::pair<std::string, DeviceSpec>> found;
    if (DIR* dir = opendir(pluginDir_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test comes first because the subtraction is unsigned and would wrap for
            // shorter names. It also skips an entry called just ".driver".
            if (name.size() <= 7 || name.substr(name.size() - 7) != ".driver") {
                continue;
            }
            const std::string bundle = pluginDir_ + "/" + name;
            std::string text;
            if (!readFile(bundle + "/Contents/Info.json", text)) {
                continue;
            }
            // A broken bundle is reported and skipped, so it cannot keep the other drivers from
            // loading.
            try {
                DeviceSpec spec = deviceFrom(json::parse(text));
                // Replaces whatever "plugin" the driver's own JSON gave, since the comparison
                // below goes by this path.
                spec.pluginPath = bundle;
                found.emplace_back(bundle, spec);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "audio world: driver %s ignored: %s\n", bundle.c_str(), e.what());
            }
        }
        closedir(dir);
    }
    bool changed = false;
    // UIDs are collected first and removed afterwards, so that devices_ does not change while it
    // is being walked.
    std::vector<std::string> gone;
    for (auto& [id, d] : devices_) {
        // Devices without a bundle path did not come from the folder and are left alone.
        if (d->spec.pluginPath.empty()) {
            continue;
        }
        const std::string& plugin = d->spec.pluginPath;
        // The match is by bundle path, not UID: renaming A.driver to B.driver removes the device
        // and then adds it anew.
        const auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == plugin; });
        if (it == found.end()) {
            gone.push_back(d->spec.uid);
        }
    }
    for (const auto& uid : gone) {
        removeDevice(uid);
        changed = true;
    }
    for (auto& [bundle, spec] : found) {
        if (Device* existing = deviceByUID(spec.uid)) {
            // A reinstalled driver keeps the device and its state; its version may have changed.
            existing->spec.pluginPath = bundle;
            setVersion(*existing, spec.driverVersion);
            continue;
        }
        // During a load the single addition is not announced, because reset() announces the whole
        // device list at its end.
        addDevice(spec, !loading_);
        changed = true;
    }
    if (changed) {
        persist();
    }
}

} // namespace halsim::detail
