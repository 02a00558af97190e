// The IO engine: one thread paces every running device by its own clock (or, with the manual clock, the
// thread that advances time runs the due cycles). Rendered output plays one cycle after it was rendered,
// so what any device reads of another (a loopback's input, a microphone's echo) is already known,
// whatever order the cycles of one instant run in.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/prctl.h>

namespace halsim::detail {

namespace {
constexpr AudioTimeStampFlags kStampFlags =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
// A real-time engine that falls further behind than this (a debugger, a suspended process) skips ahead.
constexpr double kMaxLagNanos = 200e6;

// Set on the thread that runs IO cycles while it runs them.
thread_local bool tRunningCycles = false;

// Restores the earlier value instead of false, so that a nested run, such as a proc advancing the
// manual clock, leaves the outer one still marked.
class RunningCycles {
public:
    RunningCycles() : previous_(tRunningCycles) { tRunningCycles = true; }
    ~RunningCycles() { tRunningCycles = previous_; }
    RunningCycles(const RunningCycles&) = delete;
    RunningCycles& operator=(const RunningCycles&) = delete;

private:
    bool previous_;
};

// The rate scalar is host time per frame against the nominal: below 1 for a clock that runs fast.
AudioTimeStamp stamp(double sampleTime, double host, double rateScalar) {
    AudioTimeStamp t;
    t.mSampleTime = sampleTime;
    t.mHostTime = static_cast<UInt64>(std::llround(host));
    t.mRateScalar = rateScalar;
    t.mFlags = kStampFlags;
    return t;
}
} // namespace

// Needs a function or a block. The heap record's address is the id the client holds; it starts out
// stopped and lives until destroyProc() arranges its release.
OSStatus World::createProc(AudioObjectID id, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOBlock block,
                           AudioDeviceIOProcID* out) {
    if (!out || (!proc && !block)) {
        return paramErr;
    }
    if (!device(id)) {
        return kAudioHardwareBadDeviceError;
    }
    auto* record = new OpaqueAudioDeviceIOProcID{id, proc, clientData, std::move(block), false, false};
    device(id)->procs.push_back(record);
    *out = record;
    return noErr;
}

// Unlists the proc and settles who frees the record: with *release true it is left to the caller,
// while from within the proc's own call deleteAfterCall makes callProc() delete it.
OSStatus World::destroyProc(AudioObjectID id, AudioDeviceIOProcID proc, bool* release) {
    *release = false;
    if (!proc) {
        return paramErr;
    }
    // From within its own call the record must outlive the call: the cycle frees it afterwards.
    const bool ownCall = tRunningCycles && inCall_.load() == proc;
    // Checked before the device lookup, which would fail: deviceRemoved() has already emptied the
    // list, and the record is all that remains.
    if (proc->deviceGone) {
        (ownCall ? proc->deleteAfterCall : *release) = true;
        return noErr;
    }
    Device* d = device(id);
    if (!d || proc->device != id) {
        return kAudioHardwareBadDeviceError;
    }
    auto it = std::find(d->procs.begin(), d->procs.end(), proc);
    if (it == d->procs.end()) {
        return kAudioHardwareIllegalOperationError;
    }
    d->procs.erase(it);
    const bool wasRunning = proc->running;
    proc->running = false;
    (ownCall ? proc->deleteAfterCall : *release) = true;
    // The proc is unlisted and stopped by now, so setTicking() can find that nothing needs the
    // device any more.
    if (wasRunning) {
        setTicking(*d);
        updateClients();
    }
    return noErr;
}

// A pending fault is returned before anything is looked up or changed. Starting a proc that
// already runs succeeds with no further effect.
OSStatus World::startProc(AudioObjectID id, AudioDeviceIOProcID proc) {
    if (OSStatus fault = takeFault(id, FourCC("strt"), Operation::any)) {
        return fault;
    }
    Device* d = device(id);
    if (!d) {
        return kAudioHardwareBadDeviceError;
    }
    if (!proc || proc->device != id || proc->deviceGone) {
        return kAudioHardwareIllegalOperationError;
    }
    if (!proc->running) {
        // Must come before setTicking(), which decides by counting running procs.
        proc->running = true;
        setTicking(*d);
        updateClients();
        wake();
    }
    return noErr;
}

OSStatus World::stopProc(AudioObjectID id, AudioDeviceIOProcID proc) {
    // No call of the proc starts after this; the caller waits for one in progress with waitForCall().
    if (!proc) {
        return paramErr;
    }
    // Removal has already cleared running, so stopping succeeds here, whereas startProc() fails
    // for such a proc.
    if (proc->deviceGone) {
        return noErr;
    }
    Device* d = device(id);
    if (!d || proc->device != id) {
        return kAudioHardwareBadDeviceError;
    }
    if (proc->running) {
        proc->running = false;
        setTicking(*d);
        updateClients();
    }
    return noErr;
}

void World::waitForCall(AudioDeviceIOProcID proc) {
    // The IO thread itself, or a caller that still holds the lock the cycle needs back: nothing to wait for,
    // or no way to.
    if (tRunningCycles || WorldMutex::heldLevels() > 0) {
        return;
    }
    // The wait ends once inCall_ no longer holds this proc, whether it is now null or another
    // proc; the reload guards against waking while the value is still the same.
    for (AudioDeviceIOProcID current = inCall_.load(); current == proc; current = inCall_.load()) {
        inCall_.wait(current);
    }
}

// After the lock was released, an id alone does not prove that the device is the same one; the
// serial must match too.
bool World::alive(AudioObjectID id, UInt64 serial) {
    const Device* d = device(id);
    return d && d->serial == serial;
}

// Runs one client call with the world's lock released, so that other threads can use the world
// meanwhile. Afterwards the caller must assume that devices, streams and procs have changed.
void World::callProc(AudioDeviceIOProcID proc, AudioObjectID device, const AudioTimeStamp* now,
                     const AudioBufferList* input, const AudioTimeStamp* inputTime, AudioBufferList* output,
                     const AudioTimeStamp* outputTime) {
    // Published before the unlock, so a thread that then takes the lock to stop the proc can see
    // that its call is in progress.
    inCall_.store(proc);
    // Nested holders (none in practice) keep the old behaviour: the call runs under the lock.
    const bool release = WorldMutex::heldLevels() == 1;
    // The mutex can be held several levels deep; only at level one does a single unlock really let
    // others in.
    if (release) {
        mutex.unlock();
    }
    if (proc->proc) {
        proc->proc(device, now, input, inputTime, output, outputTime, proc->clientData);
    } else {
        proc->block(now, input, inputTime, output, outputTime);
    }
    if (release) {
        mutex.lock();
    }
    inCall_.store(nullptr);
    inCall_.notify_all();
    // Set by destroyProc() from within the call. The record is freed here as the last step, when
    // nothing in this function reads it again.
    if (proc->deleteAfterCall) {
        delete proc;
    }
}

// Works out anew whether the device needs cycles: a running proc does, and on a plain device so
// does an app playing to it. A device that is already ticking keeps its position and buffers.
void World::setTicking(Device& d) {
    bool active = std::any_of(d.procs.begin(), d.procs.end(), [](auto p) { return p->running; });
    if (!d.aggregate) {
        active =
            active || std::any_of(apps_.begin(), apps_.end(), [&](const auto& a) { return a.second.device == d.id; });
    }
    if (active && !d.ticking) {
        // The small term absorbs rounding in frameAt(): 440.9999999 becomes frame 441 instead of
        // 440.
        d.nextFrame = static_cast<SInt64>(std::floor(frameAt(d, static_cast<double>(now())) + 1e-6));
        const UInt32 frames = bufferOf(d);
        // New buffers: a cycle in progress keeps the old ones.
        auto io = std::make_shared<Device::IOBuffers>();
        // At least one channel is allocated, so data() has storage behind it even for a device
        // with no channels in that direction.
        io->inputScratch.assign(static_cast<std::size_t>(frames) * std::max<UInt32>(d.inputChannels(), 1), 0.0f);
        io->outputScratch.assign(static_cast<std::size_t>(frames) * std::max<UInt32>(d.outputChannels(), 1), 0.0f);
        io->inputList = makeAudioBufferList(static_cast<UInt32>(d.input.size()));
        io->outputList = makeAudioBufferList(static_cast<UInt32>(d.output.size()));
        d.io = std::move(io);
        d.ticking = true;
        wake();
    } else if (!active) {
        d.ticking = false;
    }
}

// The generation changes under wakeMutex_. The engine thread compares it with the value it read
// before looking for work, so a wake that comes between the two is not lost.
void World::wake() {
    {
        ns::LockGuard lock(wakeMutex_);
        ++wakeGeneration_;
    }
    wakeCondition_.notify_all();
}

// A cycle is due once its whole buffer has passed: from frame 0 at 44100 Hz, 512 frames are due
// about 11.6 ms after the anchor. A result of 0 means that no device is ticking.
double World::nextDue(AudioObjectID* which) {
    double best = 0;
    for (auto& [id, d] : devices_) {
        if (!d->ticking) {
            continue;
        }
        const double due = hostAt(*d, static_cast<double>(d->nextFrame + bufferOf(*d)));
        if (best == 0 || due < best) {
            best = due;
            if (which) {
                *which = id;
            }
        }
    }
    return best;
}

// Runs cycles of all devices in order of due time, up to and including until. The next one is
// searched afresh each round, because a proc may have started, stopped or removed devices.
void World::runDue(double until) {
    RunningCycles running;
    const bool manual = manual_;
    for (;;) {
        if (manual_ != manual) {
            return; // the clock was switched while a proc ran
        }
        AudioObjectID id = 0;
        const double due = nextDue(&id);
        if (due == 0 || due > until) {
            return;
        }
        // Manual time steps to each due time, so a proc that asks for the time sees that of its
        // cycle; the maximum keeps it from going back.
        if (manual_) {
            manualNow_ = std::max(manualNow_, due);
        }
        Device* d = device(id);
        if (!manual_ && until - due > kMaxLagNanos) {
            // Skips the missed cycles so that the next one ends at the current frame: at frame
            // 100000 with 512 frames it starts at 99488 and is due at once.
            d->nextFrame = static_cast<SInt64>(std::floor(frameAt(*d, until))) - bufferOf(*d);
            continue;
        }
        runCycle(*d);
    }
}

void World::engineLoop() {
    prctl(PR_SET_TIMERSLACK, 1UL); // wake at the cycle's due time, not up to 50 µs after it
    for (;;) {
        UInt64 generation = 0;
        {
            ns::LockGuard lock(wakeMutex_);
            if (stopping_) {
                return;
            }
            // Read before the search for due cycles, so that any change made during or after the
            // search cuts the sleep below short.
            generation = wakeGeneration_;
        }
        double due = 0;
        {
            // Taken before the world's mutex, and kept while callProc() lets go of that mutex, so
            // no other holder of cycleMutex can run cycles in between.
            ns::LockGuard cycles(cycleMutex);
            std::lock_guard lock(mutex);
            if (!manual_) {
                runDue(static_cast<double>(monotonicNanos()));
                due = nextDue(nullptr);
            }
        }
        ns::UniqueLock lock(wakeMutex_);
        auto changed = [&]() OVREL_REQUIRES(wakeMutex_) { return stopping_ || wakeGeneration_ != generation; };
        // Nothing ticks or the clock is manual: sleep without a deadline until wake() or a stop.
        if (due == 0) {
            lock.wait(wakeCondition_, changed);
        } else {
            // The due time is in monotonic nanoseconds, and the conversion relies on steady_clock
            // counting from the same origin.
            const auto deadline = std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(due)));
            lock.waitUntil(wakeCondition_, deadline, changed);
        }
    }
}

void World::advance(UInt64 nanos) {
    if (!manual_) {
        return;
    }
    // Time ends at the target, not at the last cycle: advancing by 20 ms with a cycle due after
    // 11.6 ms runs it and leaves the clock at 20 ms.
    const double target = manualNow_ + static_cast<double>(nanos);
    runDue(target);
    manualNow_ = target;
}

bool World::runCycles(AudioObjectID id, unsigned cycles) {
    Device* d = device(id);
    if (!manual_ || !d || !d->ticking) {
        return false;
    }
    // The due time of the last cycle asked for: from frame 512 with 512-frame buffers, 3 cycles
    // end at frame 2048. Cycles of other devices due by then run as well.
    const double target = hostAt(*d, static_cast<double>(d->nextFrame + SInt64(cycles) * bufferOf(*d)));
    runDue(target);
    manualNow_ = std::max(manualNow_, target);
    return true;
}

// What the device plays at a frame: the procs' mix, kept in the history, plus each app on this
// device, whose signal is computed from host time and not stored.
float World::playedSample(const Device& d, UInt32 channel, SInt64 frame) {
    float value = d.history.at(frame, channel);
    if (!apps_.empty()) {
        const double host = hostAt(d, static_cast<double>(frame));
        for (const auto& [id, app] : apps_) {
            if (app.device == d.id) {
                value += app.signal.sampleAtHost(channel, host, app.startHost);
            }
        }
    }
    return value;
}

float World::inputSample(const Device& d, UInt32 channel, double host) {
    if (d.spec.loopback) {
        const UInt32 outputs = d.outputChannels();
        if (outputs == 0) {
            return 0.0f;
        }
        // Input channels wrap around the outputs: on a stereo device input channel 3 reads output
        // 1. Rounding to the nearest frame undoes the small error of going from frame to host time
        // and back.
        return playedSample(d, channel % outputs, std::llround(frameAt(d, host)));
    }
    float value = d.signal.sampleAtHost(channel, host, epoch_);
    if (d.spec.echo && d.spec.echo->gain != 0) {
        if (Device* source = deviceByUID(d.spec.echo->fromUID); source && source->outputChannels() > 0) {
            // The echo is looked up on the source's own clock, at the earlier moment the delay
            // gives. All its channels are averaged: samples 0.5 and 0.1 with a gain of 0.5 add
            // 0.15.
            const SInt64 frame = std::llround(frameAt(*source, host - d.spec.echo->delaySeconds * 1e9));
            float sum = 0;
            const UInt32 channels = source->outputChannels();
            for (UInt32 c = 0; c < channels; ++c) {
                sum += playedSample(*source, c, frame);
            }
            value += static_cast<float>(d.spec.echo->gain) * sum / static_cast<float>(channels);
        }
    }
    return value;
}

// Writes the streams one after another, each interleaved within itself, which is the layout
// runCycle() points its buffers at.
void World::renderInput(Device& d, SInt64 frame, UInt32 frames, float* out) {
    for (const Stream& s : d.input) {
        const Device* source = &d;
        UInt32 firstChannel = s.firstChannel;
        if (d.aggregate) {
            source = deviceByUID(s.subUID);
            if (!source || s.subStream >= source->input.size()) {
                std::fill(out, out + static_cast<std::size_t>(frames) * s.channels, 0.0f);
                // Silence still has to fill the stream's share, or the streams after it would land
                // at the wrong offset.
                out += static_cast<std::size_t>(frames) * s.channels;
                continue;
            }
            firstChannel = source->input[s.subStream].firstChannel;
        }
        for (UInt32 i = 0; i < frames; ++i) {
            // The moment comes from this device's clock; a sub-device is then sampled at that
            // moment, whatever its own rate.
            const double host = hostAt(d, static_cast<double>(frame + i));
            for (UInt32 c = 0; c < s.channels; ++c) {
                *out++ = inputSample(*source, firstChannel + c, host);
            }
        }
    }
}

// Stores what the device played in this window in the ring and, interleaved, in scratch, which
// must hold frames times channels samples.
void World::record(Device& d, SInt64 frame, UInt32 frames, float* scratch) {
    const UInt32 channels = d.outputChannels();
    if (channels == 0) {
        return;
    }
    // At least one cycle fits, so with recordSeconds 0 and 512 frames the capacity is 512 and the
    // modulo below has a divisor.
    const std::size_t capacity =
        std::max<std::size_t>(static_cast<std::size_t>(d.spec.recordSeconds * rateOf(d)), frames);
    if (d.played.size() != capacity * channels) {
        d.played.assign(capacity * channels, 0.0f);
        d.playedStart = d.playedCount = 0;
    }
    for (UInt32 i = 0; i < frames; ++i) {
        // In a full ring this is the oldest slot: with capacity 4, start 1 and count 4, slot 1 is
        // overwritten and the start then moves to 2.
        const std::size_t slot = (d.playedStart + d.playedCount) % capacity;
        for (UInt32 c = 0; c < channels; ++c) {
            const float v = playedSample(d, c, frame + i);
            d.played[slot * channels + c] = v;
            scratch[static_cast<std::size_t>(i) * channels + c] = v;
        }
        if (d.playedCount < capacity) {
            ++d.playedCount;
        } else {
            d.playedStart = (d.playedStart + 1) % capacity;
        }
    }
    if (d.wav) {
        d.wav->write(scratch, frames);
    }
}

// Handles the window from f to f + frames: procs get its input and render the output for the
// window after it, which the next cycle records. With f 512 and 512 frames, input covers 512 to
// 1023 and output 1024 to 1535.
void World::runCycle(Device& d) {
    // Copied because d may dangle after a call; alive() needs both to find out.
    const AudioObjectID id = d.id;
    const UInt64 serial = d.serial;
    const UInt32 frames = bufferOf(d);
    const SInt64 f = d.nextFrame;
    const std::size_t inSize = static_cast<std::size_t>(frames) * d.inputChannels();
    const std::size_t outSize = static_cast<std::size_t>(frames) * d.outputChannels();
    if (!d.io) {
        d.io = std::make_shared<Device::IOBuffers>();
    }
    // Ours for the whole cycle, also when the device goes or gets new buffers meanwhile; only the one thread
    // that runs cycles ever touches them.
    const std::shared_ptr<Device::IOBuffers> io = d.io;
    // The streams may have been rebuilt since setTicking() sized these buffers.
    if (io->inputScratch.size() < inSize) {
        io->inputScratch.resize(inSize);
    }
    if (io->outputScratch.size() < std::max<std::size_t>(outSize, 1)) {
        io->outputScratch.resize(std::max<std::size_t>(outSize, 1));
    }
    if (!io->inputList || io->inputList->mNumberBuffers < d.input.size()) {
        io->inputList = makeAudioBufferList(static_cast<UInt32>(d.input.size()));
    }
    if (!io->outputList || io->outputList->mNumberBuffers < d.output.size()) {
        io->outputList = makeAudioBufferList(static_cast<UInt32>(d.output.size()));
    }
    const bool hasProcs = std::any_of(d.procs.begin(), d.procs.end(), [](auto p) { return p->running; });
    // This comes to 1 / (1 + drift): a clock fast by 0.001 gives about 0.999.
    const double scalar = rateOf(d) / clockRateOf(d);
    const AudioTimeStamp inputTime = stamp(static_cast<double>(f), hostAt(d, static_cast<double>(f)), scalar);
    const AudioTimeStamp nowTime =
        stamp(static_cast<double>(f + frames), hostAt(d, static_cast<double>(f + frames)), scalar);
    const AudioTimeStamp outputTime = nowTime;

    // A device kept ticking only by apps skips all of this but is still recorded below.
    if (hasProcs) {
        if (!d.input.empty()) {
            renderInput(d, f, frames, io->inputScratch.data());
        }
        std::size_t offset = 0;
        for (std::size_t i = 0; i < d.input.size(); ++i) {
            // The size is in bytes, four per float sample; the buffers are consecutive parts of
            // one scratch block.
            io->inputList->mBuffers[i] =
                AudioBuffer{d.input[i].channels, frames * d.input[i].channels * 4, io->inputScratch.data() + offset};
            offset += static_cast<std::size_t>(frames) * d.input[i].channels;
        }
        // Must precede the calls, since procs are mixed by adding. Only the next window is
        // cleared; the one playing now is still to be recorded.
        d.history.clear(f + frames, f + 2 * SInt64(frames));
        // Procs may stop or destroy procs (their own included) while they run, and other threads may change
        // the device while the lock is released for a call: walk a copy, and look again after each call.
        const std::vector<AudioDeviceIOProcID> procs = d.procs;
        for (AudioDeviceIOProcID proc : procs) {
            // The list is searched first: a proc missing from it may already be freed, so its
            // running flag must not be read.
            if (std::find(d.procs.begin(), d.procs.end(), proc) == d.procs.end() || !proc->running) {
                continue;
            }
            // A proc that writes nothing must yield silence, not the samples of the proc before
            // it.
            std::fill(io->outputScratch.begin(), io->outputScratch.end(), 0.0f);
            offset = 0;
            for (std::size_t i = 0; i < d.output.size(); ++i) {
                io->outputList->mBuffers[i] = AudioBuffer{d.output[i].channels, frames * d.output[i].channels * 4,
                                                          io->outputScratch.data() + offset};
                offset += static_cast<std::size_t>(frames) * d.output[i].channels;
            }
            callProc(proc, id, &nowTime, io->inputList.get(), &inputTime, io->outputList.get(), &outputTime);
            if (!alive(id, serial)) {
                return; // the device went meanwhile (a proc may remove its own)
            }
            const UInt32 channels = d.outputChannels();
            if (static_cast<std::size_t>(frames) * channels > io->outputScratch.size()) {
                continue; // its streams changed meanwhile: what was rendered no longer fits
            }
            for (UInt32 i = 0; i < frames; ++i) {
                for (UInt32 c = 0; c < channels; ++c) {
                    d.history.add(f + frames + i, c, io->outputScratch[static_cast<std::size_t>(i) * channels + c]);
                }
            }
        }
    }
    // The scratch can be reused here, as the procs' output is already mixed into the history.
    if (!d.aggregate && static_cast<std::size_t>(frames) * d.outputChannels() <= io->outputScratch.size()) {
        record(d, f, frames, io->outputScratch.data());
    }
    // Counting in whole frames keeps due times free of accumulated rounding, since hostAt()
    // derives each one from the anchor.
    d.nextFrame = f + frames;
}

} // namespace halsim::detail
