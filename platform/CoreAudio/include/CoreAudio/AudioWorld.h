#pragma once
// The in-process audio system behind the hardware calls: its world (devices, defaults, aggregates, the
// loopback driver's device), its IO clock and the controls that tests and demos use. The world comes from
// the JSON file named by OVREL_SIM_AUDIO_WORLD when that is set (and is written back there after every
// change the process makes), else from the built-in default: a built-in output and a built-in microphone
// playing a quiet test tone. Drivers installed into the plug-in folder (OVREL_SIM_AUDIO_PLUGINS, else the
// world file's path with ".plugins" appended) appear as devices.

#include <CoreAudio/AudioHardware.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halsim {

// What a microphone hears, or what a simulated application plays.
struct SignalSpec {
    enum class Kind { silence, tone, noise, wav };
    Kind kind = Kind::silence;
    double frequency = 440.0; // tone
    double amplitude = 0.05;  // tone and noise peak
    std::string path;         // wav: 16-bit integer or 32-bit float PCM
    bool loop = true;         // wav
    // Whose time it follows: its own, from its start (the world's creation for a device, the launch for an
    // application), or the host clock itself, so that another process knows where a looping file is.
    enum class Clock { start, host };
    Clock clock = Clock::start;

    static SignalSpec silence() { return {}; }
    static SignalSpec tone(double frequency, double amplitude) {
        SignalSpec s;
        s.kind = Kind::tone;
        s.frequency = frequency;
        s.amplitude = amplitude;
        return s;
    }
    static SignalSpec wav(std::string path, bool loop = true) {
        SignalSpec s;
        s.kind = Kind::wav;
        s.path = std::move(path);
        s.loop = loop;
        return s;
    }
};

// An acoustic echo: what the named output device played, delayed and scaled, added to a microphone.
struct EchoSpec {
    std::string fromUID;
    double delaySeconds = 0.0;
    double gain = 0.0;
};

struct DataSource {
    UInt32 id = 0;
    std::string name;
};

struct DeviceSpec {
    std::string uid;
    std::string name;
    std::string manufacturer;
    std::string modelUID;
    UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
    std::vector<UInt32> inputStreams;  // channels of each input stream
    std::vector<UInt32> outputStreams; // channels of each output stream
    Float64 sampleRate = 44100.0;
    std::vector<Float64> sampleRates; // the settable rates; empty: only sampleRate
    UInt32 bufferFrames = 512;
    // How far the device's sample clock is off the host clock: 0.002 delivers 0.2 % more frames per host
    // second than the nominal rate (a fast clock), -0.002 fewer. Time stamps tell the truth about it.
    double clockDrift = 0.0;
    std::optional<Float32> volume; // output virtual master volume; none: the device has no such control
    std::vector<DataSource> dataSources;
    UInt32 dataSource = 0;
    SignalSpec signal; // input devices
    std::optional<EchoSpec> echo;
    double recordSeconds = 10.0; // how much of what it played an output device keeps
    std::string recordWavPath;   // and optionally writes to a WAV file (32-bit float)

    // The loopback driver's device: its output comes back as its input, and it has the driver's properties.
    bool loopback = false;
    std::optional<SInt32> driverVersion; // 'ovve'; none: the property is absent
    bool canBeDefault = false;           // 'ovrl'
    bool enforceCanBeDefault = true;     // refuse to become the default output while 'ovrl' is false
    std::string pluginPath;              // set for devices that come from an installed driver bundle
};

// The loopback driver's device as the driver bundle publishes it.
DeviceSpec loopbackDeviceSpec(SInt32 version = 4);

// An input device as the capture layer lists it.
struct InputDeviceInfo {
    AudioObjectID deviceID = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    std::string manufacturer;
    std::string modelUID;
    UInt32 transport = 0;
    UInt32 channels = 0; // sum over the input streams
    std::vector<UInt32> streamChannels;
    Float64 sampleRate = 0;
    std::optional<UInt32> dataSource;
    std::optional<std::string> dataSourceName;
    bool isAggregate = false;
};

enum class Operation { get, set, size, addListener, any };

// A property write or listener change made through the hardware calls (a test tool).
struct PropertyCall {
    enum class Kind { set, addListener, removeListener };
    Kind kind = Kind::set;
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertySelector selector = 0;
    OSStatus status = noErr;
};

using AppID = UInt32;

class AudioWorld {
public:
    // The process's audio system, created on first use.
    static AudioWorld& shared();

    // Replace the whole world (devices, defaults, aggregates, clients, faults) and stop every IO proc.
    // Listeners already added stay registered but refer to objects that no longer exist.
    void resetToBuiltInDefault();
    void resetFromJSON(const std::string& jsonText); // throws std::runtime_error on a malformed world
    void resetFromFile(const std::string& path);     // and persists there from then on
    std::string toJSON() const;
    std::string worldFilePath() const;
    std::string pluginDirectory() const;
    // Looks for drivers installed or removed since the last look (also done on every device-list read).
    void rescanPlugIns();

    // Devices. Changes notify listeners as a real change would.
    AudioObjectID addDevice(const DeviceSpec& spec); // 0 when the UID is taken
    bool removeDevice(const std::string& uid);       // unplug
    // The audio system itself goes (its server died): every device is removed with the system object's
    // kOvrelHardwarePropertyAudioSystemLost set, which stays set until the world is reset.
    void loseAudioSystem();
    AudioObjectID deviceID(const std::string& uid) const;
    bool setDefaultOutput(const std::string& uid); // as the user would, bypassing the driver's refusal
    bool setDefaultInput(const std::string& uid);
    bool setVolume(const std::string& uid, Float32 volume);
    bool setNominalSampleRate(const std::string& uid, Float64 rate); // as another application would
    bool setDataSource(const std::string& uid, UInt32 source);
    bool setDriverVersion(const std::string& uid, std::optional<SInt32> version);
    bool setSignal(const std::string& uid, const SignalSpec& signal);
    bool setEcho(const std::string& uid, std::optional<EchoSpec> echo);
    // The bundle ID under which this process counts among a loopback device's clients while it does IO there.
    void setProcessBundleID(const std::string& bundleID);
    std::vector<InputDeviceInfo> inputDevices() const;

    // Simulated applications play to the current default output and follow it when it changes.
    AppID startApp(const std::string& bundleID, const SignalSpec& signal);
    void stopApp(AppID app);
    AudioObjectID appDevice(AppID app) const;

    // What an output device played, interleaved over its output channels, oldest first (bounded).
    std::vector<float> playedFrames(const std::string& uid) const;
    void clearPlayed(const std::string& uid);

    // Faults: the next matching call on (object, selector) returns the status instead of doing its work.
    void failNext(AudioObjectID object, AudioObjectPropertySelector selector, Operation op, OSStatus status);
    void clearFaults();

    // Test tools. Recording the property writes and listener changes, in the order they were made: starting
    // clears what was recorded.
    void recordPropertyCalls(bool on);
    std::vector<PropertyCall> propertyCalls() const;
    // The listeners registered on the object, over all its properties.
    std::size_t listenerCount(AudioObjectID object) const;

    // Clock. Real time: each running device's cycles are paced by CLOCK_MONOTONIC. Manual: time stands
    // still until a test advances it, and the due cycles run on the advancing thread.
    void useManualClock();
    void useRealTimeClock();
    bool isManualClock() const;
    void advance(std::chrono::nanoseconds duration);
    // Advances to the end of the device's next `cycles` IO cycles; false when the device does not run.
    bool runCycles(AudioObjectID device, unsigned cycles);
    UInt64 now() const; // host time of the world's clock

    // Waits until every listener call queued so far has returned (not from the notification thread).
    void flushNotifications();

    AudioWorld(const AudioWorld&) = delete;
    AudioWorld& operator=(const AudioWorld&) = delete;

private:
    AudioWorld() = default;
};

} // namespace halsim
