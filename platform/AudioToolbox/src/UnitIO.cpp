// The units' IO path: on the IO thread, converts between the device's streams (interleaved float per stream,
// at the device's rate) and the client's format, and calls the client's render and input callbacks; follows a
// rate change of the devices.

#include "UnitState.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace audiotoolbox::detail {

namespace {

constexpr AudioObjectPropertyAddress kRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                  kAudioObjectPropertyScopeGlobal, 0};

// Listener thread: only reads the new rate and hands it to the IO procs.
OSStatus rateListener(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* data) {
    auto* u = static_cast<AudioUnit>(data);
    const Float64 rate = deviceRate(device);
    // A rate that could not be read is dropped, and the IO procs go on with the last good one.
    if (rate <= 0) {
        return noErr;
    }
    // Two separate tests rather than an else, because one device can serve both directions and
    // then both rates must change. Relaxed order is enough: each rate is a lone value and no other
    // data is published through it.
    if (device == u->outputDevice) {
        u->outputDeviceRateNow.store(rate, std::memory_order_relaxed);
    }
    if (device == u->inputDevice) {
        u->inputDeviceRateNow.store(rate, std::memory_order_relaxed);
    }
    return noErr;
}

} // namespace

// Puts one listener on each distinct active device. If input and output share a device, the second
// pass finds it in rateWatched and skips it; an inactive side counts as device 0 and is skipped
// too. A device whose registration failed is not recorded, so unwatchRates() removes only what was
// added.
void watchRates(AudioUnit u) {
    for (AudioObjectID device : {u->outputActive() ? u->outputDevice : 0, u->inputActive() ? u->inputDevice : 0}) {
        if (device != 0 && std::find(u->rateWatched.begin(), u->rateWatched.end(), device) == u->rateWatched.end() &&
            AudioObjectAddPropertyListener(device, &kRateAddress, rateListener, u) == noErr) {
            u->rateWatched.push_back(device);
        }
    }
    // Read after the listener is on, so that no change falls in between.
    u->outputDeviceRateNow.store(u->outputActive() ? deviceRate(u->outputDevice) : 0, std::memory_order_relaxed);
    // An inactive side stores 0, which followRateChanges() ignores.
    u->inputDeviceRateNow.store(u->inputActive() ? deviceRate(u->inputDevice) : 0, std::memory_order_relaxed);
}

// Waits for a listener call in flight; none follows.
void unwatchRates(AudioUnit u) {
    for (AudioObjectID device : u->rateWatched) {
        // Core Audio finds a listener by address, function and client data together, so all three
        // must match the registration in watchRates().
        AudioObjectRemovePropertyListener(device, &kRateAddress, rateListener, u);
    }
    u->rateWatched.clear();
}

namespace {

// Called at the start of an IO cycle with the device whose proc is running, so it touches only
// that device's side. It retunes only on a real difference, because retune() also resets the
// fractional read position. Example: with a 44100 client, a device going from 48000 to 44100 moves
// the output step from 0.91875 to 1.0, which is passthrough.
void followRateChanges(AudioUnit u, AudioObjectID device) {
    if (device == u->outputDevice) {
        const Float64 rate = u->outputDeviceRateNow.load(std::memory_order_relaxed);
        if (rate > 0 && rate != u->outputDeviceRate) {
            u->outputDeviceRate = rate;
            u->outputConverter.retune(u->outputFormat.mSampleRate, rate);
        }
    }
    if (device == u->inputDevice) {
        const Float64 rate = u->inputDeviceRateNow.load(std::memory_order_relaxed);
        if (rate > 0 && rate != u->inputDeviceRate) {
            u->inputDeviceRate = rate;
            // The arguments are swapped compared with the output side: input flows from the device
            // to the client.
            u->inputConverter.retune(rate, u->inputFormat.mSampleRate);
        }
    }
}

} // namespace

// Sizes every IO buffer from maxFrames and the two client formats, so these must be set
// beforehand, and the IO procs must not be using the buffers while they are replaced. With
// maxFrames 4096 the capacity is 8256 frames, which is also the length of both converter FIFOs.
void allocate(AudioUnit u) {
    const UInt32 capacity = u->maxFrames * 2 + 64;
    const UInt32 outChannels = u->outputFormat.mChannelsPerFrame;
    u->renderPlanes.assign(outChannels, std::vector<float>(capacity, 0.0f));
    const bool planarOut = u->outputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    u->renderList = makeAudioBufferList(planarOut ? outChannels : 1);
    // An interleaved client gets a single plane that holds the samples of all channels.
    if (!planarOut) {
        u->renderPlanes.assign(1, std::vector<float>(capacity * outChannels, 0.0f));
    }
    u->convertedOutput.assign(static_cast<std::size_t>(capacity) * outChannels, 0.0f);
    // The fallback rate of 1 avoids a division by zero while the device rate is unknown;
    // followRateChanges() sets the true ratio once a positive rate arrives.
    u->outputConverter.configure(outChannels, u->outputFormat.mSampleRate,
                                 u->outputDeviceRate ? u->outputDeviceRate : 1, capacity);
    const UInt32 inChannels = u->inputFormat.mChannelsPerFrame;
    u->inputPlanes.assign(inChannels, std::vector<float>(capacity, 0.0f));
    u->inputInterleaved.assign(static_cast<std::size_t>(capacity) * inChannels, 0.0f);
    u->inputConverter.configure(inChannels, u->inputDeviceRate ? u->inputDeviceRate : 1, u->inputFormat.mSampleRate,
                                capacity);
}

namespace {

// Pulls `frames` client frames from the render callback into the converter's FIFO.
void pullClient(AudioUnit u, UInt32 frames, const AudioTimeStamp* outTime) {
    const UInt32 channels = u->outputFormat.mChannelsPerFrame;
    const bool planar = u->outputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    while (frames > 0) {
        // A slice may exceed neither what the client accepts nor the room in the FIFO. Example:
        // 6000 frames with maxFrames 4096 and an empty FIFO are pulled as 4096 and then 1904.
        const UInt32 n = std::min({frames, u->maxFrames, u->outputConverter.space()});
        // The FIFO is full and the request only partly met; renderOutput() converts what is there
        // and asks again on its next pass.
        if (n == 0) {
            return;
        }
        AudioBufferList* list = u->renderList.get();
        if (planar) {
            for (UInt32 c = 0; c < channels; ++c) {
                list->mBuffers[c] = AudioBuffer{1, n * 4, u->renderPlanes[c].data()};
                // Zeroed for each slice, so a callback that fills only part of its buffer yields
                // silence there instead of samples from an earlier slice.
                std::fill_n(u->renderPlanes[c].data(), n, 0.0f);
            }
        } else {
            list->mBuffers[0] = AudioBuffer{channels, n * 4 * channels, u->renderPlanes[0].data()};
            std::fill_n(u->renderPlanes[0].data(), n * channels, 0.0f);
        }
        AudioTimeStamp stamp{};
        // Sample time counts client frames and runs on from slice to slice, while host time is
        // that of the device cycle and is the same for all slices pulled in it.
        stamp.mSampleTime = u->outputSampleTime;
        stamp.mHostTime = outTime->mHostTime;
        stamp.mRateScalar = 1.0;
        stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
        AudioUnitRenderActionFlags flags = 0;
        OSStatus status = noErr;
        if (u->renderCallback.inputProc) {
            status = u->renderCallback.inputProc(u->renderCallback.inputProcRefCon, &flags, &stamp, 0, n, list);
        }
        // Without a callback, or when it fails, zeros are queued in place of its data, so the
        // sample time still advances and renderOutput() still gets its frames.
        const bool silent = status != noErr || !u->renderCallback.inputProc;
        for (UInt32 c = 0; c < channels; ++c) {
            float* dst = u->outputConverter.tail(c);
            for (UInt32 i = 0; i < n; ++i) {
                dst[i] = silent ? 0.0f : (planar ? u->renderPlanes[c][i] : u->renderPlanes[0][i * channels + c]);
            }
        }
        // Must follow the copy of all channels: tail() is derived from the shared frame count that
        // commit() moves.
        u->outputConverter.commit(n);
        u->outputSampleTime += n;
        frames -= n;
    }
}

void renderOutput(AudioUnit u, AudioBufferList* out, const AudioTimeStamp* outTime) {
    if (out->mNumberBuffers == 0) {
        return;
    }
    // The first buffer sets the frame count for all streams: 4096 bytes of stereo float are 4096 /
    // 4 / 2 = 512 frames.
    const UInt32 frames = out->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(out->mBuffers[0].mNumberChannels, 1);
    const UInt32 channels = u->outputFormat.mChannelsPerFrame;
    float* planes[64];
    UInt32 done = 0;
    while (done < frames) {
        const UInt32 chunk = std::min(frames - done, u->maxFrames);
        // Frames left from the last cycle are used first. Example for 44100 to 48000, a chunk of
        // 512 and an empty FIFO: 471 client frames are pulled, 470 are consumed, and one frame
        // plus a position of 0.4 remain, so the next chunk needs only 470.
        pullClient(u, u->outputConverter.needed(chunk), outTime);
        const UInt32 n = std::min(chunk, u->outputConverter.available());
        if (n == 0) {
            break;
        }
        for (UInt32 c = 0; c < channels; ++c) {
            // Planes are packed n frames apart, not a full capacity apart; n is at most maxFrames,
            // so they fit in convertedOutput.
            planes[c] = u->convertedOutput.data() + static_cast<std::size_t>(c) * n;
        }
        u->outputConverter.produce(n, planes);
        UInt32 deviceChannel = 0;
        for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
            auto& buffer = out->mBuffers[b];
            auto* samples = static_cast<float*>(buffer.mData);
            for (UInt32 i = 0; i < n; ++i) {
                for (UInt32 c = 0; c < buffer.mNumberChannels; ++c) {
                    // Client channels are laid over the device channels counted across all
                    // streams. A stereo client on two stereo streams fills the first, and the
                    // second gets zeros.
                    const UInt32 source = deviceChannel + c;
                    samples[(done + i) * buffer.mNumberChannels + c] = source < channels ? planes[source][i] : 0.0f;
                }
            }
            deviceChannel += buffer.mNumberChannels;
        }
        done += n;
    }
}

void captureInput(AudioUnit u, const AudioBufferList* in, const AudioTimeStamp* inTime) {
    if (in->mNumberBuffers == 0) {
        return;
    }
    const UInt32 channels = u->inputFormat.mChannelsPerFrame;
    const UInt32 frames = in->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(in->mBuffers[0].mNumberChannels, 1);
    UInt32 done = 0;
    while (done < frames) {
        const UInt32 n = std::min(frames - done, u->inputConverter.space());
        if (n == 0) {
            break;
        }
        for (UInt32 c = 0; c < channels; ++c) {
            float* dst = u->inputConverter.tail(c);
            // Client channel c is the device's channel c, counted over all input streams.
            UInt32 first = 0;
            // Stays null if the device has fewer channels than the client asks for, and the
            // channel is then silent. Example with two stereo streams: channel 3 passes the first
            // buffer, first becomes 2, and sample 3 - 2 = 1 of each frame in the second buffer is
            // taken.
            const AudioBuffer* source = nullptr;
            for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
                if (c < first + in->mBuffers[b].mNumberChannels) {
                    source = &in->mBuffers[b];
                    break;
                }
                first += in->mBuffers[b].mNumberChannels;
            }
            for (UInt32 i = 0; i < n; ++i) {
                dst[i] =
                    source
                        ? static_cast<const float*>(source->mData)[(done + i) * source->mNumberChannels + (c - first)]
                        : 0.0f;
            }
        }
        u->inputConverter.commit(n);
        done += n;
        // Hand over what can be converted, in slices the client accepts.
        for (;;) {
            const UInt32 ready = std::min(u->inputConverter.available(), u->maxFrames);
            if (ready == 0) {
                break;
            }
            float* planes[64];
            for (UInt32 c = 0; c < channels; ++c) {
                planes[c] = u->inputPlanes[c].data();
            }
            u->inputConverter.produce(ready, planes);
            // Non-zero only around the callback, which gets no buffer list: the client fetches
            // these frames from inputPlanes through AudioUnitRender.
            u->inputFrames = ready;
            AudioTimeStamp stamp{};
            stamp.mSampleTime = u->inputSampleTime;
            stamp.mHostTime = inTime->mHostTime;
            stamp.mRateScalar = 1.0;
            stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
            if (u->inputCallback.inputProc) {
                AudioUnitRenderActionFlags flags = 0;
                u->inInputCallback = true;
                u->inputCallback.inputProc(u->inputCallback.inputProcRefCon, &flags, &stamp, 1, ready, nullptr);
                u->inInputCallback = false;
            }
            // Advances even without a callback, so the time stamps keep counting converted frames.
            u->inputSampleTime += ready;
            u->inputFrames = 0;
            if (u->inputConverter.passthrough()) {
                break;
            }
        }
    }
}

} // namespace

// Serves both directions; data is the unit given at registration. Rates are followed first so that
// this cycle already converts at the new ratio. When one device does both, input is delivered
// before output is rendered, so the client's input callback runs ahead of its render callback.
OSStatus ioProc(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                AudioBufferList* out, const AudioTimeStamp* outTime, void* data) {
    auto* u = static_cast<AudioUnit>(data);
    if (!u->running) {
        return noErr;
    }
    followRateChanges(u, device);
    if (u->inputActive() && device == u->inputDevice) {
        captureInput(u, in, inTime);
    }
    if (u->outputActive() && device == u->outputDevice) {
        renderOutput(u, out, outTime);
    }
    return noErr;
}

} // namespace audiotoolbox::detail
