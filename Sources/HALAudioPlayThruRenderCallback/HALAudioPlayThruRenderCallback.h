#pragma once
// The two callbacks that move system sound through the play-through ring on the audio units' real-time threads:
// the capture unit's input callback renders each captured slice and appends it to the ring; the output unit's
// render callback plays the same number of frames that the device asks for out of the ring, with a gain, and
// can copy what it played into a second ring. The state records live inside the objects that own the units, so
// their addresses stay fixed while a unit runs; they are filled before the unit starts and outlive it.

#include <AudioToolbox/AudioUnit.h>
#include <TPCircularBuffer/TPCircularBuffer+AudioBufferList.h>

struct HALAudioPlayThruRenderCallbackState {
    TPCircularBuffer* inputRingBuffer = nullptr;     // read by the render callback
    TPCircularBuffer* outputAECRingBuffer = nullptr; // receives a copy of every output slice, when set
    AudioStreamBasicDescription formatASBD{};        // of both rings and of the output slices
    Float32 volume = 1.0f;                           // gain applied to every output sample
    // Frames that may be queued before the backlog is trimmed; below three requests' worth it does not count.
    // Sized from both devices' chunks (playThroughLagThresholdFrames), as a server delivers and asks in jittery
    // chunks of different sizes.
    UInt32 lagThresholdFrames = 0;
};

struct HALRecordingInputCallbackState {
    AudioUnit audioUnit = nullptr;                // the capture unit rendered from
    TPCircularBuffer* outputRingBuffer = nullptr; // written by the input callback
    AudioStreamBasicDescription formatASBD{};
};

// Render callback of the output unit, with the state as its reference.
AURenderCallbackStruct createHALAudioPlayThruRenderCallbackStruct(HALAudioPlayThruRenderCallbackState* state);
// Input callback of the capture unit, with the state as its reference.
AURenderCallbackStruct createHALRecordingInputCallbackStruct(HALRecordingInputCallbackState* state);

// Consumer side: the frames queued once the backlog is trimmed. Frames the producer asked to drop go first; then,
// when more than the threshold is queued (at least three requests' worth), everything but the newest request's
// worth is dropped (with a line on standard output), so that latency falls back to one request.
UInt32 TPCircularBufferPeekWithFastForward(TPCircularBuffer* ring, const AudioStreamBasicDescription* format,
                                           UInt32 inNumberFrames, UInt32 lagThresholdFrames = 0);

// The lag threshold for a capture device that delivers `inputChunkFrames` at a time and an output device that asks
// for `outputChunkFrames`: one chunk of each is the backlog that plain phase differences leave, and a late wake-up
// of either side (a server batching two or three of its periods) adds up to two more of each.
UInt32 playThroughLagThresholdFrames(UInt32 inputChunkFrames, UInt32 outputChunkFrames);

// Play-through audio thrown away since the process started: blocks are trims (a consumer-lag fast forward or a
// full ring giving way), frames are what they dropped. Raised on the real-time threads without locking.
struct PlayThroughDiscards {
    UInt64 blocks = 0;
    UInt64 frames = 0;
};
PlayThroughDiscards playThroughDiscardTotals();

// Producer side: queues all frames of the list as one block. When the ring is full the newest audio wins: the
// consumer is asked to drop as many of the oldest frames as the list holds on its next call (the producer never
// takes frames out itself), and the list is tried once more; if it still does not fit it is dropped. True when
// the list was queued.
bool WriteAudioBufferListToRingBuffer(const AudioBufferList* bufferList, TPCircularBuffer* ring,
                                      const AudioStreamBasicDescription* format);
