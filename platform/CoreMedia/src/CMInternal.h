#pragma once
// The object layouts behind the public handles, shared by the Core Media sources.

#include "CoreMedia/CMBlockBuffer.h"
#include "CoreMedia/CMFormatDescription.h"
#include "CoreMedia/CMSampleBuffer.h"
#include "CoreMedia/CMTestHooks.h"

#include <Foundation/FaultInjection.h>

#include <atomic>
#include <optional>
#include <vector>

// The failures tests arm (CMTestHooks.h): cmTestFaults.take(call, status) is true, with the status to return,
// when one is armed for the call.
extern ns::FaultInjection<CMTestCall, OSStatus> cmTestFaults;

// One allocation or foreign memory region; frees or releases it when the last piece referring to it goes.
struct CMMemoryBlock {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    bool owned = false;
    CMBlockBufferReleaseCallback release;

    CMMemoryBlock() = default;
    CMMemoryBlock(const CMMemoryBlock&) = delete;
    CMMemoryBlock& operator=(const CMMemoryBlock&) = delete;
    ~CMMemoryBlock();
};

class CMBlockBuffer {
public:
    struct Piece {
        std::shared_ptr<CMMemoryBlock> memory;
        std::uint8_t* start = nullptr;
        std::size_t length = 0;
    };

    std::vector<Piece> pieces;
    std::size_t length = 0;

    // The piece holding byte `offset` (< length) and the offset within it.
    const Piece* pieceAt(std::size_t offset, std::size_t& offsetInPiece) const;
};

class CMFormatDescription {
public:
    CMMediaType mediaType = 0;
    FourCharCode mediaSubType = 0;
    std::optional<AudioStreamBasicDescription> streamDescription;
    CMVideoDimensions dimensions;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    int nalUnitHeaderLength = 0;
};

class CMSampleBuffer {
public:
    CMFormatDescriptionRef formatDescription;
    CMBlockBufferRef dataBuffer;
    CVImageBufferRef imageBuffer;
    CMItemCount numSamples = 0;
    std::vector<CMSampleTimingInfo> timing;
    std::vector<std::size_t> sizes;
    std::unique_ptr<CMSampleAttachmentsArray> attachments;
    std::atomic<bool> dataReady{false};
};

// The width and height an H.264 sequence parameter set NAL unit (header byte included) codes, after cropping.
bool cmParseH264Dimensions(const std::uint8_t* sps, std::size_t size, CMVideoDimensions& dimensions);
