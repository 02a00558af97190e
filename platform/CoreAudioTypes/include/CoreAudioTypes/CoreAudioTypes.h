/*
 * Defines plain value records and constants, plus one owning helper for audio buffer lists. A
 * stream description says how sample bytes are laid out, a buffer list points at those bytes, and
 * a time stamp says when they apply. The records own no sample memory: freeing a list leaves each
 * mData block to whoever allocated it. Members default to zero or null, except the lone element of
 * an AudioBufferList, whose own members do.
 */
#pragma once
// Basic scalar types, status codes and the audio data records that the audio, media and capture layers share.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

using UInt8 = std::uint8_t;
using SInt16 = std::int16_t;
using UInt16 = std::uint16_t;
using SInt32 = std::int32_t;
using UInt32 = std::uint32_t;
using SInt64 = std::int64_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;
using OSStatus = std::int32_t;
using FourCharCode = std::uint32_t;
using OSType = FourCharCode;

constexpr OSStatus noErr = 0;

// 'abcd' as the big-endian 32-bit code the platform uses for types, formats and selectors.
constexpr FourCharCode FourCC(const char (&code)[5]) {
    // Each char passes through UInt8 first, so a byte above 0x7F is not sign-extended into the
    // higher bytes. "lpcm" gives 0x6C70636D.
    return (FourCharCode(UInt8(code[0])) << 24) | (FourCharCode(UInt8(code[1])) << 16) |
           (FourCharCode(UInt8(code[2])) << 8) | FourCharCode(UInt8(code[3]));
}

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
constexpr AudioFormatID kAudioFormatMPEG4AAC = FourCC("aac ");

constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1u << 4;
// With this flag each channel has its own AudioBuffer, and the byte counts in the description
// cover one channel: stereo Float32 has 4 bytes per frame here, but 8 when interleaved.
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
constexpr AudioFormatFlags kAudioFormatFlagIsNonMixable = 1u << 6;
// Bits 0 and 3, so the value is 9. The big-endian bit stays clear, which makes the samples
// little-endian.
constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
constexpr AudioFormatFlags kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat;
constexpr AudioFormatFlags kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger;
constexpr AudioFormatFlags kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked;
constexpr AudioFormatFlags kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved;

struct AudioStreamBasicDescription {
    Float64 mSampleRate = 0;
    AudioFormatID mFormatID = 0;
    AudioFormatFlags mFormatFlags = 0;
    UInt32 mBytesPerPacket = 0;
    UInt32 mFramesPerPacket = 0;
    UInt32 mBytesPerFrame = 0;
    UInt32 mChannelsPerFrame = 0;
    UInt32 mBitsPerChannel = 0;
    UInt32 mReserved = 0;

    // Compares every member, mReserved included, so two descriptions of the same layout differ if
    // only one fills a field in. A NaN sample rate makes a description unequal even to itself.
    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

struct AudioStreamPacketDescription {
    SInt64 mStartOffset = 0;
    UInt32 mVariableFramesInPacket = 0;
    UInt32 mDataByteSize = 0;
};

struct AudioBuffer {
    UInt32 mNumberChannels = 0;
    UInt32 mDataByteSize = 0;
    void* mData = nullptr;
};

// Variable length: mNumberBuffers entries follow in place. Lists of more than one buffer come from
// makeAudioBufferList (or from a layer that sized the memory the same way).
struct AudioBufferList {
    UInt32 mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

// The size starts at the offset of mBuffers, so padding after the count is included. With 8-byte
// pointers, 3 buffers take 8 + 3 * 16 = 56 bytes. A count of 0 still gets room for one entry,
// since the struct declares one.
constexpr std::size_t audioBufferListSize(UInt32 numberBuffers) {
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (numberBuffers == 0 ? 1 : numberBuffers);
}

// Must be std::free, to match the calloc in makeAudioBufferList. It releases the list block only,
// not the sample data.
struct AudioBufferListDeleter {
    void operator()(AudioBufferList* list) const noexcept { std::free(list); }
};
using AudioBufferListPtr = std::unique_ptr<AudioBufferList, AudioBufferListDeleter>;

// A zeroed list with room for numberBuffers buffers whose data pointers are still null.
inline AudioBufferListPtr makeAudioBufferList(UInt32 numberBuffers) {
    // No constructor runs on this memory; calloc's zero bytes give the same values as the member
    // initialisers.
    void* memory = std::calloc(1, audioBufferListSize(numberBuffers));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    auto* list = static_cast<AudioBufferList*>(memory);
    list->mNumberBuffers = numberBuffers;
    return AudioBufferListPtr(list);
}

struct AudioValueRange {
    Float64 mMinimum = 0;
    Float64 mMaximum = 0;
};

struct SMPTETime {
    SInt16 mSubframes = 0;
    SInt16 mSubframeDivisor = 0;
    UInt32 mCounter = 0;
    UInt32 mType = 0;
    UInt32 mFlags = 0;
    SInt16 mHours = 0;
    SInt16 mMinutes = 0;
    SInt16 mSeconds = 0;
    SInt16 mFrames = 0;
};

using AudioTimeStampFlags = UInt32;
constexpr AudioTimeStampFlags kAudioTimeStampNothingValid = 0;
constexpr AudioTimeStampFlags kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr AudioTimeStampFlags kAudioTimeStampHostTimeValid = 1u << 1;
constexpr AudioTimeStampFlags kAudioTimeStampRateScalarValid = 1u << 2;
constexpr AudioTimeStampFlags kAudioTimeStampWordClockTimeValid = 1u << 3;
constexpr AudioTimeStampFlags kAudioTimeStampSMPTETimeValid = 1u << 4;
// Value 3. Testing that both times are valid needs (flags & mask) == mask, as a nonzero result can
// come from one bit alone.
constexpr AudioTimeStampFlags kAudioTimeStampSampleHostTimeValid =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

struct AudioTimeStamp {
    Float64 mSampleTime = 0;
    UInt64 mHostTime = 0;
    Float64 mRateScalar = 0;
    UInt64 mWordClockTime = 0;
    SMPTETime mSMPTETime{};
    // Says which of the fields above hold meaning. The default of 0 marks none valid, so a sample
    // time of 0 counts as a real position only when its bit is set.
    AudioTimeStampFlags mFlags = 0;
    UInt32 mReserved = 0;
};
