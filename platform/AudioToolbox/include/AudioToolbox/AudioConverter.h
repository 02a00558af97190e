#pragma once
// Audio converter: linear PCM in (any rate, channel count, 16/32-bit integer or 32/64-bit float, interleaved
// or not), AAC-LC packets out, pulled through an input callback.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <memory>

class OpaqueAudioConverter;
using AudioConverterRef = std::shared_ptr<OpaqueAudioConverter>;
using AudioConverterPropertyID = UInt32;

constexpr AudioConverterPropertyID kAudioConverterPropertyMaximumOutputPacketSize = FourCC("xops");
constexpr AudioConverterPropertyID kAudioConverterCurrentOutputStreamDescription = FourCC("acod");
constexpr AudioConverterPropertyID kAudioConverterCurrentInputStreamDescription = FourCC("acid");
constexpr AudioConverterPropertyID kAudioConverterPrimeInfo = FourCC("prim");
constexpr AudioConverterPropertyID kAudioConverterEncodeBitRate = FourCC("brat");

constexpr OSStatus kAudioConverterErr_FormatNotSupported = static_cast<OSStatus>(FourCC("fmt?"));
constexpr OSStatus kAudioConverterErr_OperationNotSupported = 0x6F703F3F; // 'op??'
constexpr OSStatus kAudioConverterErr_PropertyNotSupported = static_cast<OSStatus>(FourCC("prop"));
constexpr OSStatus kAudioConverterErr_InvalidInputSize = static_cast<OSStatus>(FourCC("insz"));
constexpr OSStatus kAudioConverterErr_InvalidOutputSize = static_cast<OSStatus>(FourCC("otsz"));
constexpr OSStatus kAudioConverterErr_BadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));
constexpr OSStatus kAudioConverterErr_UnspecifiedError = static_cast<OSStatus>(FourCC("what"));
constexpr OSStatus kAudio_ParamError = -50;

struct AudioConverterPrimeInfo {
    UInt32 leadingFrames = 0;
    UInt32 trailingFrames = 0;
};

// Called inside AudioConverterFillComplexBuffer on the caller's thread. On entry *ioNumberDataPackets is the
// number of frames wanted; the callback points the buffers of ioData at its samples, sets their byte sizes and
// the frames given. The samples must stay valid until the next call or until the fill returns. A status other
// than noErr stops the fill, which then returns the packets made so far together with that status. No frames
// with noErr end the input: the frames held are encoded (the last packet padded with silence) and every packet
// comes out, over as many fills as it takes; the converter takes no input after that.
using AudioConverterComplexInputDataProc = OSStatus (*)(const AudioConverterRef& inAudioConverter,
                                                        UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter);
OSStatus AudioConverterDispose(const AudioConverterRef& inAudioConverter);
OSStatus AudioConverterGetProperty(const AudioConverterRef& inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus AudioConverterSetProperty(const AudioConverterRef& inAudioConverter, AudioConverterPropertyID inPropertyID,
                                   UInt32 inPropertyDataSize, const void* inPropertyData);
// Produces at most *ioOutputDataPacketSize packets, back to back in the first buffer of outOutputData (its
// mDataByteSize is the capacity on entry and the bytes used on return), one description per packet. Input
// frames that do not complete a packet, and packets beyond the count asked for, are kept for the next call.
OSStatus AudioConverterFillComplexBuffer(const AudioConverterRef& inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData, UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
