/*
 * Removes speaker echo from captured audio whose first two planes are system left and right and
 * whose later planes are microphone. Incoming buffers go through fixedBuffer, which hands back
 * chunks of the one frame count the WebRTC processor reports. Each chunk is reduced to a mono
 * reference and a mono microphone signal, processed, and rebuilt as three planes: left, right,
 * cleaned microphone. Chunks finished in the same call are joined into one buffer. The processor
 * handle and the two scratch arrays are shared by all chunks, so calls must not overlap.
 */
#include "ZovovereZuv/WebRTCAcousticEchoCanceller.h"

#include "ZovovereZuv/AudioSampleBufferUtilities.h"
#include "ZovovereZuv/PrintPlainLine.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include "ovrel_audio_processing/ovrel_audio_processing.h"

#include <Accelerate/vDSP.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

std::shared_ptr<WebRTCAcousticEchoCanceller>
WebRTCAcousticEchoCanceller::create(const AudioStreamBasicDescription& aggregateCaptureStreamDescription) {
    const auto& asbd = aggregateCaptureStreamDescription;
    if ((asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0) {
        return nullptr;
    }
    // Truncation comes before the range check, so 44100.9 becomes 44100. NaN, infinity and values
    // outside int32_t are turned away because casting them would be undefined behaviour.
    const double rate = std::trunc(asbd.mSampleRate);
    if (!std::isfinite(rate) || rate < std::numeric_limits<int32_t>::min() ||
        rate > std::numeric_limits<int32_t>::max()) {
        return nullptr;
    }
    void* aec = OvrelWebRtcAECCreate(static_cast<int32_t>(rate));
    if (!aec) {
        return nullptr;
    }
    // This count sizes both scratch arrays and every chunk, so it must be positive. Until the
    // object below exists nobody owns the handle, hence the explicit destroy on this path.
    const int32_t frames = OvrelWebRtcAECGetInputNumFrames(aec);
    printPlainLine("Create OvrelWebRtcAEC: " + std::to_string(frames));
    if (frames <= 0) {
        OvrelWebRtcAECDestroy(aec);
        return nullptr;
    }
    return std::shared_ptr<WebRTCAcousticEchoCanceller>(new WebRTCAcousticEchoCanceller(aec, frames));
}

WebRTCAcousticEchoCanceller::WebRTCAcousticEchoCanceller(void* aec, SInt64 bufferSizeInFrames)
    : aec(aec), farRender(new float[static_cast<std::size_t>(bufferSizeInFrames)]),
      nearMic(new float[static_cast<std::size_t>(bufferSizeInFrames)]), bufferSizeInFrames(bufferSizeInFrames) {}

WebRTCAcousticEchoCanceller::~WebRTCAcousticEchoCanceller() {
    farRender.reset();
    nearMic.reset();
    OvrelWebRtcAECDestroy(aec);
}

// Null means there is nothing to pass on: the input was not accepted, no full chunk was available,
// or a step failed. Callers cannot tell these apart from the result.
CMSampleBufferRef WebRTCAcousticEchoCanceller::removeEchoes(const CMSampleBufferRef& sampleBuffer) {
    if (!fixedBuffer.addSample(sampleBuffer)) {
        return nullptr;
    }
    std::vector<CMSampleBufferRef> outputs;
    while (CMSampleBufferRef chunk = fixedBuffer.popSampleBuffer(bufferSizeInFrames)) {
        CMSampleBufferRef output = removeEchoesFromFixed(chunk);
        if (!output) {
            return nullptr;
        }
        outputs.push_back(std::move(output));
    }
    if (outputs.empty()) {
        return nullptr;
    }
    if (outputs.size() == 1) {
        return outputs.front();
    }
    // Several frames in one buffer: plane by plane, each plane holding the frames in order.
    const CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(outputs.front());
    const AudioStreamBasicDescription* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(format);
    if (!asbd || (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0) {
        return nullptr;
    }
    // All outputs have the same length, since removeEchoesFromFixed rejects any other, so the
    // first one's frame count serves for all. In non-interleaved audio mBytesPerFrame covers one
    // channel: 480 frames of 4 bytes give planes of 1920 bytes, and channel 2 starts at 3840.
    const CMItemCount frames = CMSampleBufferGetNumSamples(outputs.front());
    const auto planeLength = static_cast<std::size_t>(frames) * asbd->mBytesPerFrame;
    CMBlockBufferRef joined;
    if (CMBlockBufferCreateEmpty(static_cast<std::uint32_t>(asbd->mChannelsPerFrame * outputs.size()), 0, &joined) !=
            noErr ||
        !joined) {
        return nullptr;
    }
    // Channel is the outer loop because a planar buffer needs each channel contiguous. Two outputs
    // A and B of three channels are referenced as A0 B0 A1 B1 A2 B2; no samples are copied.
    for (UInt32 channel = 0; channel < asbd->mChannelsPerFrame; ++channel) {
        for (const auto& output : outputs) {
            if (CMBlockBufferAppendBufferReference(joined, CMSampleBufferGetDataBuffer(output), channel * planeLength,
                                                   planeLength, 0) != noErr) {
                return nullptr;
            }
        }
    }
    CMSampleBufferRef result;
    // The joined buffer starts at the first chunk's timestamp and counts the frames of all chunks,
    // so two chunks of 480 make 960.
    if (CMAudioSampleBufferCreateWithPacketDescriptions(
            joined, true, format, frames * static_cast<CMItemCount>(outputs.size()),
            CMSampleBufferGetPresentationTimeStamp(outputs.front()), nullptr, &result) != noErr) {
        return nullptr;
    }
    return result;
}

CMSampleBufferRef WebRTCAcousticEchoCanceller::removeEchoesFromFixed(const CMSampleBufferRef& sampleBuffer) {
    const auto view = asAudioBufferList(sampleBuffer);
    if (!view) {
        return nullptr;
    }
    const AudioBufferList& list = *view.value()->audioBufferList();
    if (list.mNumberBuffers < 3) {
        printWithPrepend("ERROR: removeEchoes called on non internal audio sample buffer",
                         "removeEchoesFromFixed(sampleBuffer:)");
        return nullptr;
    }
    const SInt64 n = CMSampleBufferGetNumSamples(sampleBuffer);
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    // Every plane read below must hold n floats; anything shorter is not a planar float chunk.
    const UInt32 planesRead = list.mNumberBuffers >= 4 ? 4 : 3;
    for (UInt32 k = 0; k < planesRead; ++k) {
        if (!list.mBuffers[k].mData || list.mBuffers[k].mDataByteSize < bytes) {
            return nullptr;
        }
    }
    // The scratch arrays hold exactly bufferSizeInFrames floats and the processor is given no
    // length, so a longer chunk would overrun them and a shorter one would leave old samples at
    // the end.
    if (n != bufferSizeInFrames) {
        return nullptr;
    }
    const auto* left = static_cast<const float*>(list.mBuffers[0].mData);
    const auto* right = static_cast<const float*>(list.mBuffers[1].mData);
    const float half = 0.5f;
    vDSP_vadd(left, 1, right, 1, farRender.get(), 1, static_cast<vDSP_Length>(n));
    // Halving the sum keeps the reference within the range of its inputs: 0.8 and 0.6 give 0.7
    // rather than 1.4.
    vDSP_vsmul(farRender.get(), 1, &half, farRender.get(), 1, static_cast<vDSP_Length>(n));
    convertMicChannelsToMono(n, list, nearMic.get());
    OvrelWebRtcAECRemoveEchoes(aec, farRender.get(), nearMic.get());

    CMBlockBufferRef micBlock;
    // The cleaned microphone signal is copied into a block of its own because nearMic is
    // overwritten by the next chunk, while this output lives on.
    if (CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &micBlock) != noErr || !micBlock ||
        CMBlockBufferReplaceDataBytes(nearMic.get(), micBlock, 0, bytes) != noErr) {
        return nullptr;
    }
    // System left and right are the chunk's own first two planes, referenced rather than copied.
    CMBlockBufferRef output;
    // The first 2 * bytes of the chunk's data are taken as left followed directly by right; the
    // microphone plane is appended after them, which gives the order the three-channel format
    // below describes.
    if (CMBlockBufferCreateWithBufferReference(CMSampleBufferGetDataBuffer(sampleBuffer), 0, 2 * bytes, 0, &output) !=
            noErr ||
        !output || CMBlockBufferAppendBufferReference(output, micBlock, 0, bytes, 0) != noErr) {
        return nullptr;
    }
    const AudioStreamBasicDescription* asbd =
        CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
    if (!asbd) {
        return nullptr;
    }
    const auto format = standardFormatDescription(*asbd, 3);
    if (!format) {
        return nullptr;
    }
    CMSampleBufferRef result;
    if (CMAudioSampleBufferCreateWithPacketDescriptions(output, true, format.value(), n,
                                                        CMSampleBufferGetPresentationTimeStamp(sampleBuffer), nullptr,
                                                        &result) != noErr) {
        return nullptr;
    }
    return result;
}

// Expects at least three planes, and n readable floats in each plane used, which
// removeEchoesFromFixed has checked. One microphone plane is copied unchanged; with two or more,
// the first two are averaged, so 0.4 and 0.2 give 0.3.
void WebRTCAcousticEchoCanceller::convertMicChannelsToMono(SInt64 numSamples,
                                                           const AudioBufferList& sourceAudioBufferList,
                                                           float* monoOut) {
    const auto n = static_cast<vDSP_Length>(numSamples);
    const auto* first = static_cast<const float*>(sourceAudioBufferList.mBuffers[2].mData);
    if (sourceAudioBufferList.mNumberBuffers == 3) {
        std::memcpy(monoOut, first, n * sizeof(float));
        return;
    }
    const auto* second = static_cast<const float*>(sourceAudioBufferList.mBuffers[3].mData);
    const float half = 0.5f;
    vDSP_vadd(first, 1, second, 1, monoOut, 1, n);
    vDSP_vsmul(monoOut, 1, &half, monoOut, 1, n);
    if (sourceAudioBufferList.mNumberBuffers >= 5) {
        printWithPrepend("ERROR: multichannel mic mixdown unimplemented, discarding channels > 2",
                         "convertMicChannelsToMono(numSamples:sourceAudioBufferList:monoOut:)");
    }
}
