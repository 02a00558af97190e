// One running device: its server streams, their callbacks into the rings, and the IO thread that calls the
// device's procs each cycle.

#include "ServerBackendImpl.h"

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace halsim::detail {

namespace {

// Detaches our callbacks before the stream goes, so none of them runs on a stream we no longer hold.
void closeStream(pa_stream*& stream) {
    if (!stream) {
        return;
    }
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

pa_usec_t latencyOf(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    return pa_stream_get_latency(s, &usec, &negative) == 0 && !negative ? usec : 0;
}

void readCallback(pa_stream* stream, size_t, void* user) {
    auto* input = static_cast<Run::Input*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const std::size_t samples = bytes / sizeof(float);
        input->ring->push(static_cast<const float*>(data), samples); // a hole (null) is silence
        const std::size_t frames = samples / std::max<UInt32>(input->channels, 1);
        input->clock.read(stream, frames);
        if (frames > input->largestChunk.load(std::memory_order_relaxed)) {
            input->largestChunk.store(frames, std::memory_order_relaxed);
        }
        pa_stream_drop(stream);
    }
    sem_post(&input->run->wake); // the IO thread runs what is due now, not at its next timeout
}

void writeCallback(pa_stream* stream, size_t bytes, void* user) {
    auto* run = static_cast<Run*>(user);
    void* buffer = nullptr;
    while (bytes > 0) {
        size_t n = bytes;
        if (pa_stream_begin_write(stream, &buffer, &n) != 0 || !buffer || n == 0) {
            return;
        }
        const std::size_t samples = n / sizeof(float);
        run->outputRing->pop(static_cast<float*>(buffer), samples); // an underrun plays silence
        pa_stream_write(stream, buffer, samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= samples * sizeof(float);
        if (samples == 0) {
            break;
        }
    }
    sem_post(&run->wake);
}

void inputLatency(pa_stream* stream, void* user) {
    static_cast<Run*>(user)->inputLatency.store(latencyOf(stream) * 1000);
}

void outputLatency(pa_stream* stream, void* user) {
    static_cast<Run*>(user)->outputLatency.store(latencyOf(stream) * 1000);
}

// A stream of ours ends when the server ends it: its device went (the streams may not move to another device),
// or the server did. The run ends with its master input or its output; another input is silence from then on.
void streamEnded(pa_stream* stream, Run& run, Run::Input* input) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) {
        return;
    }
    if (input && input != &run.inputs[run.master]) {
        input->ended = true;
    } else {
        run.gone = true;
    }
    sem_post(&run.wake);
}

void inputState(pa_stream* stream, void* user) {
    auto* input = static_cast<Run::Input*>(user);
    streamEnded(stream, *input->run, input);
    pa_threaded_mainloop_signal(input->run->mainloop, 0);
}

void outputState(pa_stream* stream, void* user) {
    auto* run = static_cast<Run*>(user);
    streamEnded(stream, *run, nullptr);
    pa_threaded_mainloop_signal(run->mainloop, 0);
}

} // namespace

OSStatus ServerBackend::Impl::startRun(Run& run) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, run.rate, 0};
    // Never moved: when the device goes, the server would move our streams to its default, which while recording
    // is the loopback device itself; ended instead, they end the run as an unplugged device does.
    const pa_stream_flags_t flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    const std::size_t ringSeconds = 5;
    bool ok = ready;
    run.mainloop = loop;
    pa_threaded_mainloop_lock(loop);
    liveRuns.push_back(&run);
    for (auto& in : run.inputs) {
        if (!ok) {
            break;
        }
        in.run = &run;
        spec.channels = static_cast<uint8_t>(in.channels);
        in.ring = std::make_unique<SampleRing>(static_cast<std::size_t>(run.rate) * in.channels * ringSeconds);
        in.clock.reset(run.rate);
        in.stream = pa_stream_new(context, "capture", &spec, nullptr);
        ok = in.stream != nullptr;
        if (ok) {
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.fragsize = run.frames * in.channels * 4;
            pa_stream_set_state_callback(in.stream, inputState, &in);
            pa_stream_set_read_callback(in.stream, readCallback, &in);
            if (&in == &run.inputs[run.master]) {
                pa_stream_set_latency_update_callback(in.stream, inputLatency, &run);
            }
            ok = pa_stream_connect_record(in.stream, in.source.c_str(), &attr, flags) == 0;
        }
    }
    if (ok && !run.sink.empty()) {
        spec.channels = static_cast<uint8_t>(run.outputChannels);
        run.outputRing =
            std::make_unique<SampleRing>(static_cast<std::size_t>(run.rate) * run.outputChannels * ringSeconds);
        run.output = pa_stream_new(context, "playback", &spec, nullptr);
        ok = run.output != nullptr;
        if (ok) {
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = 2 * run.frames * run.outputChannels * 4;
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = run.frames * run.outputChannels * 4;
            pa_stream_set_state_callback(run.output, outputState, &run);
            pa_stream_set_write_callback(run.output, writeCallback, &run);
            pa_stream_set_latency_update_callback(run.output, outputLatency, &run);
            ok = pa_stream_connect_playback(run.output, run.sink.c_str(), &attr, flags, nullptr, nullptr) == 0;
        }
    }
    // Every stream ready before any runs, then all uncorked together: their first frames are of one moment.
    auto allReady = [&] {
        bool all = true;
        auto check = [&](pa_stream* st) {
            const pa_stream_state_t state = pa_stream_get_state(st);
            if (!PA_STREAM_IS_GOOD(state)) {
                ok = false;
            }
            all = all && state == PA_STREAM_READY;
        };
        for (auto& in : run.inputs) {
            check(in.stream);
        }
        if (run.output) {
            check(run.output);
        }
        return all;
    };
    if (ok) {
        const bool settled = waitFor([&] { return allReady() || !ok; }); // allReady() clears ok on a failure
        ok = ok && settled;
    }
    if (ok) {
        // A null sink renders a block of its latency ahead and posts it to its monitor at once; while only
        // applications play into it that block is seconds long, and a new stream on its monitor would get
        // nothing until the next one. Suspended and resumed, it starts a block at once, at our stream's latency.
        for (auto& in : run.inputs) {
            if (!in.monitored.empty()) {
                wait(pa_context_suspend_sink_by_name(context, in.monitored.c_str(), 1, nullptr, nullptr));
                wait(pa_context_suspend_sink_by_name(context, in.monitored.c_str(), 0, nullptr, nullptr));
            }
        }
        for (auto& in : run.inputs) {
            pa_operation_unref(pa_stream_cork(in.stream, 0, nullptr, nullptr));
        }
        if (run.output) {
            pa_operation_unref(pa_stream_cork(run.output, 0, nullptr, nullptr));
        }
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ok) {
        stopRun(run);
        return kAudioHardwareUnspecifiedError;
    }
    // Sizes the IO thread's buffers once.
    std::size_t inSamples = 0;
    for (auto& in : run.inputs) {
        inSamples += static_cast<std::size_t>(run.frames) * in.channels;
    }
    run.inputScratch.assign(std::max<std::size_t>(inSamples, 1), 0.0f);
    run.outputScratch.assign(std::max<std::size_t>(static_cast<std::size_t>(run.frames) * run.outputChannels, 1), 0.0f);
    run.mix.assign(run.outputScratch.size(), 0.0f);
    run.inputList = makeAudioBufferList(static_cast<UInt32>(run.inputs.size()));
    run.outputList = makeAudioBufferList(run.outputChannels > 0 ? 1 : 0);
    run.outputList->mNumberBuffers = run.outputChannels > 0 ? 1 : 0;
    run.thread = std::thread([&run] { run.loop(); });
    return noErr;
}

void ServerBackend::Impl::stopRun(Run& run) {
    run.stopping = true;
    sem_post(&run.wake);
    if (run.thread.joinable()) {
        run.thread.join();
    }
    pa_threaded_mainloop_lock(loop);
    std::erase(liveRuns, &run);
    for (auto& in : run.inputs) {
        closeStream(in.stream);
    }
    closeStream(run.output);
    pa_threaded_mainloop_unlock(loop);
}

thread_local Run* pulse::tIORun = nullptr;

void Run::loop() {
    pulse::tIORun = this;
    while (!stopping.load()) {
        // The streams' callbacks wake the thread; the timeout only bounds a wait for a stream that stalls. On
        // the monotonic clock, so that a step of the wall clock neither stalls nor hurries it.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        sem_clockwait(&wake, CLOCK_MONOTONIC, &until);
        for (;;) {
            if (stopping.load() || gone.load()) {
                return; // a device that went calls nobody again; its stop joins the thread
            }
            bool due = false;
            if (!inputs.empty()) {
                // Clocked by the master, in step with the others: a cycle waits until every stream has its
                // frames, but never more than three seconds of the master's, and then pads what is missing.
                const std::size_t masterFrames = inputs[master].ring->available() / inputs[master].channels;
                // Not before the master's clock has settled (its frames wait in the ring meanwhile).
                due = masterFrames >= frames && (inputs[master].clock.settled() || draining.load());
                if (due && masterFrames < 3 * static_cast<std::size_t>(rate) && !draining.load()) {
                    for (const Input& in : inputs) {
                        due = due && (in.ended.load() ||
                                      in.ring->available() >= static_cast<std::size_t>(frames) * in.channels);
                    }
                }
            } else if (outputRing) {
                // Output alone: keep two cycles queued for the server.
                const std::size_t cycle = static_cast<std::size_t>(frames) * outputChannels;
                due = outputRing->available() < 2 * cycle && outputRing->space() >= cycle;
            }
            if (!due) {
                break;
            }
            cycle();
        }
    }
}

void Run::cycle() {
    // Keep the streams aligned: the other inputs are taken at the master's pace. A backlog beyond the master's
    // by more than the stream's largest delivery plus two cycles means its clock runs faster: the excess is
    // dropped. A shortfall (a slower clock, or a delivery that is late) is padded with silence.
    std::size_t offset = 0;
    const std::size_t masterBacklog =
        inputs.empty() ? 0 : inputs[master].ring->available() / std::max<UInt32>(inputs[master].channels, 1);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& in = inputs[i];
        const std::size_t want = static_cast<std::size_t>(frames) * in.channels;
        if (i != master) {
            const std::size_t backlog = in.ring->available() / std::max<UInt32>(in.channels, 1);
            const std::size_t slack = in.largestChunk.load(std::memory_order_relaxed) + 2 * std::size_t(frames);
            if (backlog > masterBacklog + slack) {
                in.ring->skip((backlog - masterBacklog - slack + frames) * in.channels);
            }
        }
        in.ring->pop(inputScratch.data() + offset, want);
        inputList->mBuffers[i] = AudioBuffer{in.channels, static_cast<UInt32>(want * 4), inputScratch.data() + offset};
        offset += want;
    }
    const UInt64 now = AudioGetCurrentHostTime();
    AudioTimeStamp nowStamp;
    nowStamp.mSampleTime = sampleTime;
    nowStamp.mHostTime = now;
    nowStamp.mRateScalar = 1.0;
    nowStamp.mFlags = kAudioTimeStampSampleHostTimeValid;
    AudioTimeStamp inputStamp = nowStamp;
    const UInt64 cycleNanos = static_cast<UInt64>(1e9 * frames / rate);
    const UInt64 back = inputLatency.load() + cycleNanos;
    inputStamp.mHostTime = now > back ? now - back : 0;
    if (!inputs.empty()) { // when the master's first frame of the cycle was captured, on its measured clock
        bool observed = false;
        const double captured = inputs[master].clock.hostAt(sampleTime, &observed);
        if (observed && captured > 0) {
            inputStamp.mHostTime = static_cast<UInt64>(std::llround(captured));
            inputStamp.mRateScalar = inputs[master].clock.rateScalar();
            inputStamp.mFlags |= kAudioTimeStampRateScalarValid;
        }
    }
    AudioTimeStamp outputStamp = nowStamp;
    outputStamp.mHostTime = now + outputLatency.load();
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (auto& slot : procs) {
        AudioDeviceIOProcID proc = slot.load();
        if (!proc) {
            continue;
        }
        inCall.store(proc);
        const bool called = slot.load() == proc && !gone.load(); // see endRuns()
        if (called) {
            std::fill(outputScratch.begin(), outputScratch.end(), 0.0f);
            if (outputList->mNumberBuffers > 0) {
                outputList->mBuffers[0] =
                    AudioBuffer{outputChannels, frames * outputChannels * 4, outputScratch.data()};
            }
            if (proc->proc) {
                proc->proc(device, &nowStamp, inputList.get(), &inputStamp, outputList.get(), &outputStamp,
                           proc->clientData);
            } else {
                proc->block(&nowStamp, inputList.get(), &inputStamp, outputList.get(), &outputStamp);
            }
            if (outputChannels > 0) {
                for (std::size_t i = 0; i < mix.size(); ++i) {
                    mix[i] += outputScratch[i];
                }
            }
        } // else stopped meanwhile: the record may already be gone
        // Read while the call still holds the record: once it is released, a destroy on another thread frees it.
        const bool destroyedItself = called && proc->deleteAfterCall;
        inCall.store(nullptr);
        inCall.notify_all();
        if (destroyedItself) {
            delete proc;
        }
    }
    if (outputRing && outputChannels > 0) {
        outputRing->push(mix.data(), static_cast<std::size_t>(frames) * outputChannels);
    }
    sampleTime += frames;
}

} // namespace halsim::detail
