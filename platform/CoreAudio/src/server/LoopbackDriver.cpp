// The loopback driver on the server: an installed driver bundle is loaded as a null sink, and the output it
// took the default from is kept in a file beside the driver until the default goes back.

#include "ServerBackendImpl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace halsim::detail {

namespace {

// A quoted value for a module argument or a property list: quotes and backslashes escaped.
std::string quoteValue(const std::string& s, char quote) {
    // Only the given quote and the backslash are escaped, so a value can be quoted again with the
    // other quote. With a single quote, Bob's becomes 'Bob\'s'.
    std::string out(1, quote);
    for (char c : s) {
        if (c == quote || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + quote;
}

// What Info.json says about the driver. The channel count and rate set here stay when the file
// gives none that can be used; an absent version stays distinct from version 0.
struct DriverBundle {
    std::string uid, name, manufacturer, modelUID;
    UInt32 channels = 2;
    UInt32 rate = 44100;
    std::optional<SInt32> version;
};

// The loopback driver installed into the plug-in folder, if any.
std::optional<DriverBundle> installedLoopbackDriver(const std::string& folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    // With the error code passed in, a folder that does not exist gives an empty range instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // The suffix is seven characters long, so an entry called just ".driver" is passed over
        // too.
        if (name.size() <= 7 || name.substr(name.size() - 7) != ".driver") {
            continue;
        }
        std::string text;
        if (!readFile((entry.path() / "Contents" / "Info.json").string(), text)) {
            continue;
        }
        // Without exceptions, malformed text parses to a discarded value. That is no object, so
        // the next test skips the bundle before value() is called on it.
        const auto info = nlohmann::json::parse(text, nullptr, false);
        if (!info.is_object() || info.value("kind", std::string()) != "loopback" ||
            info.value("uid", std::string()).empty()) {
            continue;
        }
        DriverBundle b;
        b.uid = info.value("uid", std::string());
        b.name = info.value("name", b.uid);
        b.manufacturer = info.value("manufacturer", std::string());
        b.modelUID = info.value("modelUID", std::string());
        const auto output = info.value("output", nlohmann::json::array());
        // Only the first entry of the output array counts. A negative or fractional number leaves
        // the two channels in place, while 0 is raised to 1.
        if (output.is_array() && !output.empty() && output[0].is_number_unsigned()) {
            b.channels = std::clamp<UInt32>(output[0].get<UInt32>(), 1, PA_CHANNELS_MAX);
        }
        if (info.contains("sampleRate") && info["sampleRate"].is_number()) {
            b.rate = std::clamp<UInt32>(info["sampleRate"].get<UInt32>(), 8000, 192000);
        }
        if (info.contains("version") && info["version"].is_number_integer()) {
            b.version = info["version"].get<SInt32>();
        }
        // The first match wins, and directory order is unspecified, so with two loopback bundles
        // either may be chosen.
        return b;
    }
    return std::nullopt;
}

} // namespace

// setDefaultDevice() calls this once the server has accepted the move to the loopback device, so a
// refused move leaves the file as it was.
void ServerBackend::Impl::rememberReplacedOutput(const std::string& uid) const {
    const std::string file = replacedOutputFile();
    if (file.empty()) {
        return;
    }
    // Whole or not at all: written beside, then renamed over.
    const std::string staging = file + ".new";
    {
        std::ofstream out(staging, std::ios::trunc);
        out << uid << '\n';
        // The flush brings out a failed write, such as on a full disk, before the rename; the
        // earlier file then stays in place. The enclosing block closes the stream before the
        // renaming.
        if (!out.flush()) {
            std::error_code ignored;
            std::filesystem::remove(staging, ignored);
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(staging, file, error);
}

std::string ServerBackend::Impl::replacedOutput() const {
    std::string text;
    const std::string file = replacedOutputFile();
    if (file.empty() || !readFile(file, text)) {
        return {};
    }
    // Takes off the line end that rememberReplacedOutput() writes.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // A line break still inside means the text is not a single uid, and it counts as nothing
    // remembered.
    return text.find('\n') == std::string::npos ? text : std::string();
}

void ServerBackend::Impl::forgetReplacedOutput() const {
    if (const std::string file = replacedOutputFile(); !file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

namespace {

// The driver's device is a null sink of the server; its properties travel in the sink's property list.
std::string nullSinkArguments(const DriverBundle& driver) {
    // Values are quoted twice: here in single quotes, then the whole list in double quotes below.
    // Bob's is 'Bob\'s' in the list and 'Bob\\'s' in the argument, and each round of parsing takes
    // one level off.
    std::string properties = "device.description=" + quoteValue(driver.name, '\'') +
                             " device.vendor.name=" + quoteValue(driver.manufacturer, '\'') + " " + kModelKey + "=" +
                             quoteValue(driver.modelUID, '\'') + " " + kCanBeDefaultKey + "=0";
    if (driver.version) {
        properties += std::string(" ") + kVersionKey + "=" + std::to_string(*driver.version);
    }
    return "sink_name=" + quoteValue(driver.uid, '"') + " rate=" + std::to_string(driver.rate) +
           " channels=" + std::to_string(driver.channels) + " sink_properties=" + quoteValue(properties, '"');
}

void loadLoopbackDevice(ServerBackend::Impl& s, const DriverBundle& driver) OVREL_REQUIRES(s.installMutex) {
    const std::string arguments = nullSinkArguments(driver);
    // The index starts out invalid, so a callback that never ran reads as a failed load.
    struct Loaded {
        pa_threaded_mainloop* loop;
        uint32_t index = PA_INVALID_INDEX;
    } loaded{s.loop};
    pa_threaded_mainloop_lock(s.loop);
    s.wait(pa_context_load_module(
        s.context, "module-null-sink", arguments.c_str(),
        [](pa_context*, uint32_t index, void* user) {
            auto* l = static_cast<Loaded*>(user);
            l->index = index;
            // Wakes the thread that waits on the main loop for this result.
            pa_threaded_mainloop_signal(l->loop, 0);
        },
        &loaded));
    if (loaded.index != PA_INVALID_INDEX) {
        // In the world before the caller reads the list.
        s.wait(pa_context_get_sink_info_by_name(s.context, driver.uid.c_str(), pulse::sinkInfo, &s));
    } else {
        // The error is read while the main loop is still locked, before another operation on the
        // context can replace it.
        std::fprintf(stderr, "audio: the sound server did not load the loopback device: %s\n",
                     pa_strerror(pa_context_errno(s.context)));
    }
    pa_threaded_mainloop_unlock(s.loop);
}

} // namespace

void ServerBackend::willReadDevices() {
    Impl& s = *impl_;
    if (!s.ready) {
        return;
    }
    // Held from the check through the load: of two threads asking at once, the second finds the
    // device in the world and does not load a second sink.
    ns::LockGuard install(s.installMutex);
    const auto driver = installedLoopbackDriver(s.pluginFolder);
    if (!driver) {
        return;
    }
    {
        // The world's lock covers only the lookup and is released before the wait for the server.
        // The lookup is by uid, which is also the name the sink is loaded under.
        std::lock_guard lock(mirror().mutex);
        if (mirror().deviceByUID(driver->uid)) {
            return;
        }
    }
    loadLoopbackDevice(s, *driver);
}

} // namespace halsim::detail
