// The C entry points and the world's controls, each under the world's lock.

#include "World.h"

#include <CoreAudio/AudioWorld.h>
#include <CoreAudio/HostTime.h>

#ifdef OVREL_AUDIO_SERVER
#include "server/ServerBackend.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

using halsim::detail::World;

namespace {
#ifdef OVREL_AUDIO_SERVER
using halsim::detail::ServerBackend;
#else
// Lets the callers below compile when no sound server is built in. fromEnvironment() returns null
// here, so each branch on server() is skipped and these noErr results are not reached.
struct ServerBackend {
    static ServerBackend* fromEnvironment() {
        // An unset or empty variable and the name "sim" pass silently; another name is reported
        // and then ignored. server() calls this once, so the message appears at most once per
        // process.
        const char* name = std::getenv("OVREL_AUDIO_BACKEND");
        if (name && *name && std::strcmp(name, "sim") != 0) {
            std::fprintf(stderr, "audio: OVREL_AUDIO_BACKEND=%s is not in this build; using the simulated world\n",
                         name);
        }
        return nullptr;
    }
    void willReadDevices() {}
    OSStatus set(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*) { return noErr; }
    OSStatus createProc(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOBlock, AudioDeviceIOProcID*) {
        return noErr;
    }
    OSStatus destroyProc(AudioObjectID, AudioDeviceIOProcID) { return noErr; }
    OSStatus startProc(AudioObjectID, AudioDeviceIOProcID) { return noErr; }
    OSStatus stopProc(AudioObjectID, AudioDeviceIOProcID) { return noErr; }
};
#endif

// The sound-server backend chosen at start-up, or null for the simulated world.
ServerBackend* server() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // the backend is chosen on the first call and kept from then on.
    static ServerBackend* backend = ServerBackend::fromEnvironment();
    return backend;
}

World& world() {
    // Callers write lock_guard lock(world().mutex), whose argument is evaluated before the mutex
    // is taken, so the first call creates the backend while the world is unlocked.
    World& w = World::shared();
    server(); // a server backend fills the world before its first use
    return w;
}

bool readsDeviceList(AudioObjectID id, const AudioObjectPropertyAddress* address) {
    return id == kAudioObjectSystemObject && (address->mSelector == kAudioHardwarePropertyDevices ||
                                              address->mSelector == kAudioHardwarePropertyTranslateUIDToDevice);
}
} // namespace

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) {
    if (!address) {
        return paramErr;
    }
    // Done before the lock is taken, just as the other server calls in these entry points are made
    // without it.
    if (server() && readsDeviceList(objectID, address)) {
        server()->willReadDevices();
    }
    std::lock_guard lock(world().mutex);
    return world().getSize(objectID, *address, qualifierDataSize, qualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData) {
    // A null outData has to stop here: World::get takes a null buffer to be a size query, so it
    // would return noErr without delivering a value.
    if (!address || !outData) {
        return paramErr;
    }
    if (server() && readsDeviceList(objectID, address)) {
        server()->willReadDevices();
    }
    std::lock_guard lock(world().mutex);
    return world().get(objectID, *address, qualifierDataSize, qualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 dataSize, const void* data) {
    if (!address) {
        return paramErr;
    }
    if (server()) {
        // Without the world's lock: the server's answer arrives on a thread that updates the world.
        const OSStatus status = server()->set(objectID, *address, dataSize, data);
        // Taken after the server call has returned, only to log the outcome. Failed calls are
        // logged with their status too; a null address returns earlier and leaves no record.
        std::lock_guard lock(world().mutex);
        world().recordCall(halsim::PropertyCall::Kind::set, objectID, address->mSelector, status);
        return status;
    }
    std::lock_guard lock(world().mutex);
    const OSStatus status = world().set(objectID, *address, dataSize, data);
    world().recordCall(halsim::PropertyCall::Kind::set, objectID, address->mSelector, status);
    return status;
}

Boolean AudioObjectHasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address) {
    if (!address) {
        return false;
    }
    std::lock_guard lock(world().mutex);
    return world().has(objectID, *address);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
    if (!address) {
        return paramErr;
    }
    std::lock_guard lock(world().mutex);
    return world().settable(objectID, *address, outIsSettable);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
    if (!address) {
        return paramErr;
    }
    // The world's lock is held while World::addListener goes on to take the notifier's own mutex.
    // That nesting is the order to keep: world first, notifier second.
    std::lock_guard lock(world().mutex);
    const OSStatus status = world().addListener(objectID, *address, listener, clientData);
    world().recordCall(halsim::PropertyCall::Kind::addListener, objectID, address->mSelector, status);
    return status;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
    if (!address) {
        return paramErr;
    }
    const OSStatus status = world().removeListener(objectID, *address, listener, clientData); // locks only to look
    std::lock_guard lock(world().mutex);
    world().recordCall(halsim::PropertyCall::Kind::removeListener, objectID, address->mSelector, status);
    return status;
}

OSStatus AudioHardwareCreateAggregateDevice(const CFDictionaryRef& description, AudioObjectID* outDeviceID) {
    // Aggregates are made in the world even when a server backend is active: neither this call nor
    // the matching destroy has a server branch.
    std::lock_guard lock(world().mutex);
    return world().createAggregate(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    std::lock_guard lock(world().mutex);
    return world().destroyAggregate(deviceID);
}

// One createProc serves both kinds of client: here the proc is set and the block is empty, while
// the block variant below passes a null proc and null client data.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
    if (!proc) {
        return paramErr;
    }
    if (server()) {
        return server()->createProc(device, proc, clientData, {}, outProcID);
    }
    std::lock_guard lock(world().mutex);
    return world().createProc(device, proc, clientData, {}, outProcID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            AudioDeviceIOBlock block) {
    if (!block) {
        return paramErr;
    }
    if (server()) {
        return server()->createProc(device, nullptr, nullptr, std::move(block), outProcID);
    }
    std::lock_guard lock(world().mutex);
    return world().createProc(device, nullptr, nullptr, std::move(block), outProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (server()) {
        return server()->destroyProc(device, procID);
    }
    // Stays false unless destroyProc sets it; when set, freeing procID falls to this function.
    bool release = false;
    OSStatus status = noErr;
    {
        std::lock_guard lock(world().mutex);
        status = world().destroyProc(device, procID, &release);
    }
    // The order matters: the entry is given up under the lock, a running call is waited out, and
    // only then is the record deleted. Deleting before the wait could free the record while its
    // proc is still being called.
    if (release) {
        world().waitForCall(procID); // outside the lock, which the cycle needs back
        delete procID;
    }
    return status;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (server()) {
        return server()->startProc(device, procID);
    }
    std::lock_guard lock(world().mutex);
    return world().startProc(device, procID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (server()) {
        return server()->stopProc(device, procID);
    }
    OSStatus status = noErr;
    {
        // The inner scope frees the lock before waitForCall(). A cycle in progress needs the lock
        // back to finish, so waiting with it held would block both sides.
        std::lock_guard lock(world().mutex);
        status = world().stopProc(device, procID);
    }
    // Returns once no call of the proc runs; none starts after the stop.
    world().waitForCall(procID);
    return status;
}

// ---------------------------------------------------------------------------------------------------------

UInt64 mach_absolute_time() {
    // Host time counts nanoseconds throughout: the timebase, the clock frequency and the two
    // conversions below rest on that, so a change of unit has to be made in all of them together.
    return halsim::detail::monotonicNanos();
}

int mach_timebase_info(mach_timebase_info_t info) {
    if (!info) {
        return 1;
    }
    info->numer = 1;
    info->denom = 1;
    return 0;
}

UInt64 AudioGetCurrentHostTime() {
    return halsim::detail::monotonicNanos();
}

Float64 AudioGetHostClockFrequency() {
    // Ticks per second, matching the nanosecond unit: at 48 kHz one frame lasts 1e9 / 48000, about
    // 20833 ticks.
    return 1e9;
}

UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime) {
    return hostTime;
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos) {
    return nanos;
}

// ---------------------------------------------------------------------------------------------------------

namespace halsim {

// Declares a guard that lasts to the end of the enclosing scope. It introduces the name lock, so
// it fits once in a scope, and statements placed before it run without the lock.
#define LOCKED std::lock_guard lock(world().mutex)

AudioWorld& AudioWorld::shared() {
    // Allocated once and not deleted, so the object outlives static destruction and can still be
    // reached by code that runs during exit.
    static AudioWorld* instance = [] {
        world(); // create the backend with the process's world
        return new AudioWorld();
    }();
    return *instance;
}

void AudioWorld::resetToBuiltInDefault() {
    LOCKED;
    world().reset("", "");
}

void AudioWorld::resetFromJSON(const std::string& jsonText) {
    LOCKED;
    world().reset(jsonText, "");
}

void AudioWorld::resetFromFile(const std::string& path) {
    // The file is read before the lock is taken, so a slow disk does not hold up audio calls. A
    // file that cannot be opened throws here, before the world has been changed.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read audio world " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    LOCKED;
    world().reset(ss.str(), path);
}

std::string AudioWorld::toJSON() const {
    LOCKED;
    return world().toJSON();
}

std::string AudioWorld::worldFilePath() const {
    LOCKED;
    return world().worldPath();
}

std::string AudioWorld::pluginDirectory() const {
    LOCKED;
    return world().pluginDirectory();
}

void AudioWorld::rescanPlugIns() {
    LOCKED;
    world().rescanPlugIns(false);
}

AudioObjectID AudioWorld::addDevice(const DeviceSpec& spec) {
    LOCKED;
    return world().addDevice(spec);
}

bool AudioWorld::removeDevice(const std::string& uid) {
    LOCKED;
    return world().removeDevice(uid);
}

void AudioWorld::loseAudioSystem() {
    LOCKED;
    // The flag and the removal share one hold of the lock, so a caller that takes the lock cannot
    // find the devices gone with the flag not yet set.
    world().setAudioSystemLost(true);
    world().removeAllDevices();
}

AudioObjectID AudioWorld::deviceID(const std::string& uid) const {
    LOCKED;
    return world().idForUID(uid);
}

bool AudioWorld::setDefaultOutput(const std::string& uid) {
    LOCKED;
    // The first argument picks the side: true for output, and false in setDefaultInput(). The last
    // is true for these controls, while a property write through World::set passes false.
    return world().setDefault(true, world().idForUID(uid), true) == noErr;
}

bool AudioWorld::setDefaultInput(const std::string& uid) {
    LOCKED;
    return world().setDefault(false, world().idForUID(uid), true) == noErr;
}

bool AudioWorld::setVolume(const std::string& uid, Float32 volume) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    // An unknown uid gives a null device, and the && then returns false without dereferencing it.
    // False also reports a volume that the world refuses.
    return d && world().setVolume(*d, volume);
}

bool AudioWorld::setNominalSampleRate(const std::string& uid, Float64 rate) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    // setRate returns an OSStatus, in which success is zero, so it is compared with noErr;
    // converted directly to bool, success would read as false.
    return d && world().setRate(*d, rate) == noErr;
}

bool AudioWorld::setDataSource(const std::string& uid, UInt32 source) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    return d && world().setDataSource(*d, source);
}

bool AudioWorld::setDriverVersion(const std::string& uid, std::optional<SInt32> version) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    if (!d || !d->spec.loopback) {
        return false;
    }
    world().setVersion(*d, version);
    return true;
}

bool AudioWorld::setSignal(const std::string& uid, const SignalSpec& signal) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    if (d) {
        world().setSignal(*d, signal);
    }
    return d != nullptr;
}

bool AudioWorld::setEcho(const std::string& uid, std::optional<EchoSpec> echo) {
    LOCKED;
    auto* d = world().deviceByUID(uid);
    if (d) {
        world().setEcho(*d, std::move(echo));
    }
    return d != nullptr;
}

void AudioWorld::setProcessBundleID(const std::string& bundleID) {
    LOCKED;
    world().setProcessBundleID(bundleID);
}

std::vector<InputDeviceInfo> AudioWorld::inputDevices() const {
    if (server()) {
        server()->willReadDevices();
    }
    LOCKED;
    return world().inputDevices();
}

AppID AudioWorld::startApp(const std::string& bundleID, const SignalSpec& signal) {
    LOCKED;
    return world().startApp(bundleID, signal);
}

void AudioWorld::stopApp(AppID app) {
    LOCKED;
    world().stopApp(app);
}

AudioObjectID AudioWorld::appDevice(AppID app) const {
    LOCKED;
    return world().appDevice(app);
}

std::vector<float> AudioWorld::playedFrames(const std::string& uid) const {
    LOCKED;
    return world().played(uid);
}

void AudioWorld::clearPlayed(const std::string& uid) {
    LOCKED;
    world().clearPlayed(uid);
}

void AudioWorld::failNext(AudioObjectID object, AudioObjectPropertySelector selector, Operation op, OSStatus status) {
    // The fault waits until takeFault() meets it in World::get, set or addListener. A size query
    // is matched as Operation::size, not get. Presence, settable and remove calls do not look for
    // faults.
    LOCKED;
    world().failNext(object, selector, op, status);
}

void AudioWorld::clearFaults() {
    LOCKED;
    world().clearFaults();
}

void AudioWorld::recordPropertyCalls(bool on) {
    LOCKED;
    world().recordPropertyCalls(on);
}

std::vector<PropertyCall> AudioWorld::propertyCalls() const {
    LOCKED;
    return world().propertyCalls();
}

std::size_t AudioWorld::listenerCount(AudioObjectID object) const {
    return world().notifier.count(object);
}

void AudioWorld::useManualClock() {
    LOCKED;
    world().useManualClock(true);
}

void AudioWorld::useRealTimeClock() {
    LOCKED;
    world().useManualClock(false);
}

bool AudioWorld::isManualClock() const {
    LOCKED;
    return world().manualClock();
}

void AudioWorld::advance(std::chrono::nanoseconds duration) {
    // cycleMutex comes first and the world's mutex second, here and in runCycles(). Taking them
    // the other way round elsewhere could deadlock against these two functions.
    ns::LockGuard cycles(world().cycleMutex);
    LOCKED;
    world().advance(static_cast<UInt64>(duration.count()));
}

bool AudioWorld::runCycles(AudioObjectID device, unsigned cycles) {
    ns::LockGuard running(world().cycleMutex);
    LOCKED;
    return world().runCycles(device, cycles);
}

UInt64 AudioWorld::now() const {
    LOCKED;
    return world().now();
}

void AudioWorld::flushNotifications() {
    // Must run without the world's lock: flush() waits until queued listeners have been called,
    // and a listener that reads a property needs that lock to finish.
    world().notifier.flush();
}

} // namespace halsim
