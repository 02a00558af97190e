#pragma once
// The state behind the hardware calls. One recursive lock guards all of it. An IO cycle prepares its input
// and takes what was rendered under the lock, but calls the IO procs with the lock released, so that an IO
// proc never waits for a property call or a file write of another thread, and may itself call the property
// functions. Stopping or destroying a proc waits, outside the lock, for a call of it in progress.

#include "Notifier.h"
#include "Signal.h"
#include "WorldMutex.h"

#include <CoreAudio/AudioWorld.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct OpaqueAudioDeviceIOProcID {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    AudioDeviceIOBlock block;
    bool running = false;
    bool deviceGone = false;
    bool deleteAfterCall = false; // destroyed from within its own call
};

namespace halsim::detail {

struct Stream {
    AudioStreamID id = 0;
    UInt32 channels = 0;
    UInt32 firstChannel = 0; // of the device's channels in this direction
    // Aggregates: the sub-device and its stream that this stream carries.
    std::string subUID;
    std::size_t subStream = 0;
};

// A bounded ring of interleaved frames addressed by absolute frame number.
class FrameHistory {
public:
    void reset(std::size_t capacityFrames, UInt32 channels);
    // Zeroes [from, to) so that procs can mix into it; frames before it that were never written read as 0.
    void clear(SInt64 from, SInt64 to);
    void add(SInt64 frame, UInt32 channel, float value);
    float at(SInt64 frame, UInt32 channel) const;
    UInt32 channels() const { return channels_; }

private:
    std::vector<float> data_;
    std::size_t capacity_ = 0;
    UInt32 channels_ = 0;
    SInt64 validFrom_ = 0;
    SInt64 validTo_ = 0;
};

struct Device {
    AudioObjectID id = 0;
    DeviceSpec spec;
    std::vector<Stream> input;
    std::vector<Stream> output;
    bool aggregate = false;
    std::vector<std::string> subUIDs; // aggregates
    std::string masterUID;            // aggregates

    // Clock: frame = anchorFrame + (hostTime - anchorHost) * rate / 1e9.
    double anchorHost = 0;
    double anchorFrame = 0;

    // Never reused, unlike IDs after a reset: a cycle that released the lock checks it is still its device.
    UInt64 serial = 0;

    // IO.
    std::vector<AudioDeviceIOProcID> procs;
    bool ticking = false;
    SInt64 nextFrame = 0;
    FrameHistory history; // what the procs rendered, at the frames it plays
    // The buffers handed to the procs; a cycle holds its own reference while the lock is released.
    struct IOBuffers {
        std::vector<float> inputScratch;
        std::vector<float> outputScratch;
        AudioBufferListPtr inputList;
        AudioBufferListPtr outputList;
    };
    std::shared_ptr<IOBuffers> io;
    std::vector<float> played; // bounded record, interleaved
    std::size_t playedStart = 0;
    std::size_t playedCount = 0;
    std::unique_ptr<WavWriter> wav;
    std::vector<std::string> clients; // 'ovio' as last published

    Signal signal;

    UInt32 inputChannels() const;
    UInt32 outputChannels() const;
};

struct App {
    std::string bundleID;
    Signal signal;
    AudioObjectID device = 0;
    double startHost = 0;
};

struct Fault {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    Operation op;
    OSStatus status;
};

class World {
public:
    static World& shared();

    WorldMutex mutex;
    Notifier notifier;
    // While the world mirrors a sound server, its devices and the loopback device's clients come from the
    // server alone.
    bool mirrorsServer = false;
    // Set before the devices go when the audio system is lost, cleared when it is back.
    std::atomic<bool> audioSystemLost{false};
    void setAudioSystemLost(bool lost);
    void removeAllDevices();

    // Property access (the C entry points).
    OSStatus getSize(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qSize, const void* q, UInt32* out);
    OSStatus get(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qSize, const void* q, UInt32* ioSize,
                 void* out);
    OSStatus set(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    bool has(AudioObjectID id, const AudioObjectPropertyAddress& a);
    OSStatus settable(AudioObjectID id, const AudioObjectPropertyAddress& a, Boolean* out);
    OSStatus addListener(AudioObjectID id, const AudioObjectPropertyAddress& a, AudioObjectPropertyListenerProc proc,
                         void* clientData);
    OSStatus removeListener(AudioObjectID id, const AudioObjectPropertyAddress& a, AudioObjectPropertyListenerProc proc,
                            void* clientData);
    OSStatus createAggregate(const CFDictionaryRef& description, AudioObjectID* out);
    OSStatus destroyAggregate(AudioObjectID id);

    // IO procs.
    OSStatus createProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOBlock block,
                        AudioDeviceIOProcID* out);
    // *release: the caller frees the record, after waitForCall().
    OSStatus destroyProc(AudioObjectID device, AudioDeviceIOProcID proc, bool* release);
    OSStatus startProc(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus stopProc(AudioObjectID device, AudioDeviceIOProcID proc);
    // Without the lock: returns once no call of the proc runs (at once on the IO thread itself).
    void waitForCall(AudioDeviceIOProcID proc);
    // Whoever runs IO cycles holds this, before the world's lock: one thread at a time runs them.
    ns::Lock cycleMutex;

    // World (AudioWorld forwards here).
    void reset(const std::string& jsonText, const std::string& path);
    std::string toJSON();
    std::string worldPath();
    std::string pluginDirectory();
    void rescanPlugIns(bool onlyIfChanged);
    AudioObjectID addDevice(const DeviceSpec& spec, bool notify = true);
    bool removeDevice(const std::string& uid);
    AudioObjectID idForUID(const std::string& uid);
    Device* device(AudioObjectID id);
    Device* deviceByUID(const std::string& uid);
    OSStatus setDefault(bool output, AudioObjectID id, bool byUser);
    bool setVolume(Device& d, Float32 v);
    OSStatus setRate(Device& d, Float64 rate);
    bool setDataSource(Device& d, UInt32 source);
    void setVersion(Device& d, std::optional<SInt32> version);
    void setSignal(Device& d, const SignalSpec& signal);
    void setEcho(Device& d, std::optional<EchoSpec> echo);
    void setProcessBundleID(const std::string& id);
    std::vector<InputDeviceInfo> inputDevices();
    AppID startApp(const std::string& bundleID, const SignalSpec& signal);
    void stopApp(AppID id);
    AudioObjectID appDevice(AppID id);
    std::vector<float> played(const std::string& uid);
    void clearPlayed(const std::string& uid);
    void failNext(AudioObjectID object, AudioObjectPropertySelector selector, Operation op, OSStatus status);
    void clearFaults();
    // The status of a fault armed for this call, or noErr.
    OSStatus takeFault(AudioObjectID object, AudioObjectPropertySelector selector, Operation op);
    void recordPropertyCalls(bool on);
    void recordCall(PropertyCall::Kind kind, AudioObjectID object, AudioObjectPropertySelector selector,
                    OSStatus status);
    std::vector<PropertyCall> propertyCalls() const { return calls_; }

    // Clock and engine.
    void useManualClock(bool manual);
    bool manualClock();
    UInt64 now();
    void advance(UInt64 nanos) OVREL_REQUIRES(cycleMutex);
    bool runCycles(AudioObjectID device, unsigned cycles) OVREL_REQUIRES(cycleMutex);
    void shutdown();

private:
    World();
    ~World() = delete; // lives for the whole process; shutdown() stops its threads at exit

    // Object model helpers.
    AudioObjectID newID() { return nextID_++; }
    void clear();
    void buildStreams(Device& d);
    void persist();
    void updateClients();
    void appsFollowDefault();
    void deviceRemoved(Device& d);
    std::vector<std::string> clientsOf(const Device& d);
    std::vector<AudioObjectID> deviceIDs() const;
    Float64 rateOf(const Device& d);
    // Frames per host second: the nominal rate off by the clock's drift.
    double clockRateOf(const Device& d);
    UInt32 bufferOf(const Device& d);
    const Device& clockOf(const Device& d);
    double frameAt(const Device& d, double host);
    double hostAt(const Device& d, double frame);
    void reanchor(Device& d, double host);
    void setTicking(Device& d);

    // Engine.
    void engineLoop();
    void wake();
    // The earliest time a cycle is due, or 0 when no device runs.
    double nextDue(AudioObjectID* which);
    void runDue(double until) OVREL_REQUIRES(cycleMutex);
    void runCycle(Device& d) OVREL_REQUIRES(cycleMutex);
    // Calls the proc with the world's lock released when this thread holds it once.
    void callProc(AudioDeviceIOProcID proc, AudioObjectID device, const AudioTimeStamp* now,
                  const AudioBufferList* input, const AudioTimeStamp* inputTime, AudioBufferList* output,
                  const AudioTimeStamp* outputTime) OVREL_REQUIRES(cycleMutex);
    bool alive(AudioObjectID id, UInt64 serial);
    void renderInput(Device& d, SInt64 frame, UInt32 frames, float* out);
    float inputSample(const Device& d, UInt32 channel, double host);
    float playedSample(const Device& d, UInt32 channel, SInt64 frame);
    void record(Device& d, SInt64 frame, UInt32 frames, float* scratch);

    std::map<AudioObjectID, std::unique_ptr<Device>> devices_;
    std::map<AudioStreamID, std::pair<AudioObjectID, bool>> streams_; // stream → (device, is input)
    std::map<AppID, App> apps_;
    std::vector<Fault> faults_;
    bool recordingCalls_ = false;
    std::vector<PropertyCall> calls_;
    AudioObjectID nextID_ = 100;
    UInt64 nextSerial_ = 1;
    std::atomic<AudioDeviceIOProcID> inCall_{nullptr};
    AppID nextApp_ = 1;
    AudioObjectID defaultOutput_ = 0;
    AudioObjectID defaultInput_ = 0;
    std::string processBundleID_ = "com.ovrel.recorder";
    std::string path_;
    std::string pluginDir_;
    std::string pluginStamp_;
    std::string loadedApps_ = "[]"; // kept as read, written back unchanged
    std::string loadedClock_;
    double epoch_ = 0; // host time when the world began
    bool manual_ = false;
    double manualNow_ = 0;
    bool loading_ = false;

    ns::Lock wakeMutex_;
    std::condition_variable wakeCondition_;
    UInt64 wakeGeneration_ OVREL_GUARDED_BY(wakeMutex_) = 0;
    bool stopping_ OVREL_GUARDED_BY(wakeMutex_) = false;
    std::thread engine_; // started by the constructor, joined by shutdown() at exit

    friend class WorldFile;
};

UInt64 monotonicNanos();

// The whole file into out; false when it cannot be opened.
bool readFile(const std::string& path, std::string& out);

inline CFStringRef str(const std::string& s) {
    return CFStringCreate(s);
}

} // namespace halsim::detail
