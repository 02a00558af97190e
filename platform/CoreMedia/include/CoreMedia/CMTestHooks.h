#pragma once
// Fault injection for tests: makes the next calls of one function fail with a chosen status, for the failure
// paths no real input reaches. Off unless a test arms it. (A not-ready buffer needs no hook: create it with
// dataReady false.)

#include <CoreMedia/CMBase.h>

enum class CMTestCall {
    BlockBufferCreateEmpty,
    BlockBufferCreateWithMemoryBlock,
    BlockBufferCreateWithBufferReference,
    BlockBufferCreateContiguous,
    BlockBufferAppendMemoryBlock,
    BlockBufferAppendBufferReference,
    BlockBufferGetDataPointer,
    BlockBufferCopyDataBytes,
    BlockBufferReplaceDataBytes,
    AudioFormatDescriptionCreate,
    VideoFormatDescriptionCreate,
    VideoFormatDescriptionCreateFromH264ParameterSets,
    VideoFormatDescriptionGetH264ParameterSetAtIndex,
    SampleBufferCreate,
    SampleBufferCreateForImageBuffer,
    AudioSampleBufferCreateWithPacketDescriptions,
    SampleBufferCreateCopyWithNewTiming,
    SampleBufferSetDataBuffer,
    SampleBufferSetDataBufferFromAudioBufferList,
    SampleBufferGetSampleTimingInfo,
    SampleBufferGetSampleTimingInfoArray,
    SampleBufferGetSampleSizeArray,
    SampleBufferGetAudioBufferListWithRetainedBlockBuffer,
};

// The next `count` calls of `call` return `status` and leave their out parameters untouched.
void CMTestFailNextCalls(CMTestCall call, OSStatus status, int count = 1);
void CMTestResetFailures();
