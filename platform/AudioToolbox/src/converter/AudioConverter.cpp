// AAC audio converter over libswresample (rate, layout, sample format), an AVAudioFifo of planar float frames
// and libavcodec's native AAC-LC encoder.

#include "AudioToolbox/AudioConverter.h"
#include "AudioToolbox/AudioConverterTesting.h"

#include <Foundation/Locks.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// Callers pull AAC packets out, and PCM is fetched through their callback only when no finished
// packet and no full 1024-frame block is waiting. Input frames are resampled to planar float,
// collected in the FIFO, cut into blocks for the codec, and the resulting packets queue until the
// caller has room for them. All of that lives in the converter object and carries over from one
// fill call to the next. The encoder opens on first need, so the bit rate must be set before that.
// No lock guards a converter, so calls on the same one must not overlap.
constexpr int kFramesPerPacket = 1024;
// An AAC raw data block holds at most 6144 bits per channel.
constexpr UInt32 kMaxPacketBytesPerChannel = 6144 / 8;
// Sizes the fixed plane arrays in the converter. The input and output format checks both hold
// channel counts to this limit, and the arrays are indexed without further tests.
constexpr UInt32 kMaxChannels = 8;

using Packet = std::vector<std::uint8_t>;

// The AAC encoder proper: 1024 planar float frames in, zero or more packets out.
class AacCodec {
public:
    virtual ~AacCodec() = default;
    virtual bool open(int sampleRate, int channels, UInt32 bitRate) = 0;
    // Ask only after open() has succeeded: the libav version reads it from the codec context that
    // open() creates.
    virtual UInt32 primingFrames() const = 0;
    virtual UInt32 bitRate() const = 0;
    // `planes` must hold one pointer per channel, each to 1024 samples. True with nothing added to
    // `out` is a normal result, because an encoder may hold packets back; false means failure.
    virtual bool encode(const float* const* planes, std::deque<Packet>& out) = 0;
    // The end of the input: the packets the encoder still holds.
    virtual bool flush(std::deque<Packet>& out) = 0;
};

class LibavAacCodec final : public AacCodec {
public:
    // Also cleans up after an open() that stopped half way: libav's free functions accept pointers
    // that are still null.
    ~LibavAacCodec() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    bool open(int sampleRate, int channels, UInt32 bitRate) override {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            return false;
        }
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
            return false;
        }
        ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx_->sample_rate = sampleRate;
        av_channel_layout_default(&ctx_->ch_layout, channels);
        ctx_->profile = FF_PROFILE_AAC_LOW;
        // Timestamps count in samples, so successive frames carry 0, 1024, 2048 and so on.
        ctx_->time_base = AVRational{1, sampleRate};
        // Without a requested rate, 64 kbit/s per channel: transparent enough for speech and screen sound.
        ctx_->bit_rate = bitRate > 0 ? bitRate : 64000 * channels;
        // The FIFO reads, the scratch planes and the copy in encode() all assume 1024 frames per
        // packet, so an encoder that settles on another frame size is refused here.
        if (avcodec_open2(ctx_, codec, nullptr) < 0 || ctx_->frame_size != kFramesPerPacket) {
            return false;
        }
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = sampleRate;
        frame_->nb_samples = kFramesPerPacket;
        if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
            return false;
        }
        channels_ = channels;
        return true;
    }
    UInt32 primingFrames() const override { return static_cast<UInt32>(std::max(0, ctx_->initial_padding)); }
    UInt32 bitRate() const override { return static_cast<UInt32>(ctx_->bit_rate); }
    bool encode(const float* const* planes, std::deque<Packet>& out) override {
        // The encoder may still hold a reference to the buffer sent last time. This gives the
        // frame a buffer of its own when needed, so the copy below cannot change samples that are
        // waiting to be encoded.
        if (av_frame_make_writable(frame_) < 0) {
            return false;
        }
        for (int c = 0; c < channels_; ++c) {
            std::memcpy(frame_->extended_data[c], planes[c], sizeof(float) * kFramesPerPacket);
        }
        frame_->pts = pts_;
        pts_ += kFramesPerPacket;
        return avcodec_send_frame(ctx_, frame_) >= 0 && receive(out);
    }
    // A null frame tells libavcodec that the input is over. After it the encoder takes no more
    // frames, so this must be the last call.
    bool flush(std::deque<Packet>& out) override { return avcodec_send_frame(ctx_, nullptr) >= 0 && receive(out); }

private:
    // Drains the encoder after each send. EAGAIN means it wants more input and EOF that a flush is
    // complete; both end the loop as success, even when no packet came out. The bytes are copied
    // because `packet_` is reused for the next one.
    bool receive(std::deque<Packet>& out) {
        for (;;) {
            int r = avcodec_receive_packet(ctx_, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
                return true;
            }
            if (r < 0) {
                return false;
            }
            out.emplace_back(packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int channels_ = 0;
    std::int64_t pts_ = 0;
};

// Deterministic stand-in for tests: numbered packets, a configurable priming count, bursty release.
class FakeAacCodec final : public AacCodec {
public:
    explicit FakeAacCodec(AudioConverterFakeEncoder fake) : fake_(fake) {}
    bool open(int, int, UInt32 bitRate) override {
        bitRate_ = bitRate;
        return true;
    }
    UInt32 primingFrames() const override { return fake_.primingFrames; }
    UInt32 bitRate() const override { return bitRate_; }
    bool encode(const float* const*, std::deque<Packet>& out) override {
        // Sizes cycle through 8 to 12 bytes and the first four bytes carry the packet's number,
        // lowest byte first. Packet 258 is 11 bytes long (258 % 5 = 3) and starts 02 01 00 00, so
        // lost or reordered packets show up in the output.
        Packet p(8 + (made_ % 5), 0xAB);
        for (int i = 0; i < 4; ++i) {
            p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(made_ >> (8 * i));
        }
        ++made_;
        held_.push_back(std::move(p));
        // The four pattern entries are used in turn, and a zero counts as one. With 1, 3 at the
        // front, packet 0 comes out at once, then packets 1 to 3 together when the third of them
        // is made.
        unsigned burst = std::max(1u, fake_.burstPattern[burstIndex_ % 4]);
        if (held_.size() >= burst) {
            for (auto& q : held_) {
                out.push_back(std::move(q));
            }
            held_.clear();
            ++burstIndex_;
        }
        return true;
    }
    bool flush(std::deque<Packet>& out) override {
        for (auto& q : held_) {
            out.push_back(std::move(q));
        }
        held_.clear();
        return true;
    }

private:
    AudioConverterFakeEncoder fake_;
    UInt32 bitRate_ = 0;
    std::uint32_t made_ = 0;
    unsigned burstIndex_ = 0;
    std::deque<Packet> held_;
};

ns::Lock gFakeMutex;
std::optional<AudioConverterFakeEncoder> gFake OVREL_GUARDED_BY(gFakeMutex);

// Maps a PCM description to the matching libav sample format. `format` can be written even when
// the result is false, because the frame size is checked last, so use it only after true.
bool isSupportedPcm(const AudioStreamBasicDescription& d, AVSampleFormat& format) {
    if (d.mFormatID != kAudioFormatLinearPCM || d.mSampleRate <= 0 || !std::isfinite(d.mSampleRate) ||
        d.mSampleRate > 768000 || d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaxChannels ||
        (d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) {
        return false;
    }
    const bool planar = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    const bool isFloat = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    if (isFloat && d.mBitsPerChannel == 32) {
        format = planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    } else if (isFloat && d.mBitsPerChannel == 64) {
        format = planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    } else if (!isFloat && isSigned && d.mBitsPerChannel == 16) {
        format = planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    } else if (!isFloat && isSigned && d.mBitsPerChannel == 32) {
        format = planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    } else {
        return false;
    }
    const UInt32 sampleBytes = d.mBitsPerChannel / 8;
    // In a planar format mBytesPerFrame covers one channel, in an interleaved one all of them:
    // 16-bit stereo must say 2 bytes planar and 4 interleaved. pullInput() relies on this to work
    // out how many bytes each buffer must hold.
    const UInt32 frameBytes = planar ? sampleBytes : sampleBytes * d.mChannelsPerFrame;
    return d.mBytesPerFrame == frameBytes && (d.mFramesPerPacket == 1 || d.mFramesPerPacket == 0);
}

bool isSupportedAacRate(int rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

} // namespace

class OpaqueAudioConverter {
public:
    OpaqueAudioConverter(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                         AVSampleFormat inFormat, std::optional<AudioConverterFakeEncoder> fake)
        : in_(in), out_(out), inFormat_(inFormat), fake_(fake) {}
    ~OpaqueAudioConverter() { release(); }

    // Runs from AudioConverterDispose and again from the destructor, so each step tolerates being
    // repeated. Other references can keep the object alive after a dispose; `disposed_` then makes
    // their calls return an error instead of touching the freed state.
    void release() {
        swr_free(&swr_);
        if (fifo_ != nullptr) {
            av_audio_fifo_free(fifo_);
            fifo_ = nullptr;
        }
        codec_.reset();
        pending_.clear();
        disposed_ = true;
    }

    OSStatus getProperty(AudioConverterPropertyID id, UInt32* size, void* data);
    OSStatus setProperty(AudioConverterPropertyID id, UInt32 size, const void* data);
    OSStatus fill(const AudioConverterRef& self, AudioConverterComplexInputDataProc proc, void* user, UInt32* ioPackets,
                  AudioBufferList* outData, AudioStreamPacketDescription* descs);

private:
    OSStatus openIfNeeded();
    OSStatus pullInput(const AudioConverterRef& self, AudioConverterComplexInputDataProc proc, void* user,
                       bool& gotInput, bool& ended);
    OSStatus encodeFromFifo();
    OSStatus endOfInput();
    OSStatus resampleIntoFifo(const std::uint8_t** in, int frames);

    AudioStreamBasicDescription in_;
    AudioStreamBasicDescription out_;
    AVSampleFormat inFormat_;
    std::optional<AudioConverterFakeEncoder> fake_;
    UInt32 requestedBitRate_ = 0;
    bool disposed_ = false;
    // Set when opening fails and never cleared: the first attempt reports an unsupported format,
    // later ones an unspecified error, and nothing is retried.
    bool failed_ = false;
    bool ended_ = false; // the input ended and everything was flushed out
    std::unique_ptr<AacCodec> codec_;
    SwrContext* swr_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    // Packets encoded but not yet handed out. They outlive a fill() call that runs out of room or
    // has all the packets it asked for.
    std::deque<Packet> pending_;
    std::vector<std::vector<float>> resampled_;
    // One plane of 1024 samples per output channel, refilled for each packet. Its size also serves
    // as the output channel count.
    std::vector<std::vector<float>> frame_;
    AudioBufferListPtr inputList_;
};

// Builds codec, resampler and FIFO on first use, and does nothing once they exist. `codec_` is
// assigned last, so a non-null `codec_` means that everything else is ready too.
OSStatus OpaqueAudioConverter::openIfNeeded() {
    if (disposed_ || failed_) {
        return kAudioConverterErr_UnspecifiedError;
    }
    if (codec_) {
        return noErr;
    }
    const int outRate = static_cast<int>(out_.mSampleRate);
    const int outChannels = static_cast<int>(out_.mChannelsPerFrame);
    const int inChannels = static_cast<int>(in_.mChannelsPerFrame);
    std::unique_ptr<AacCodec> codec;
    if (fake_) {
        codec = std::make_unique<FakeAacCodec>(*fake_);
    } else {
        codec = std::make_unique<LibavAacCodec>();
    }
    if (!codec->open(outRate, outChannels, requestedBitRate_)) {
        failed_ = true;
        return kAudioConverterErr_FormatNotSupported;
    }
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    int r = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_FLTP, outRate, &inLayout, inFormat_,
                                static_cast<int>(std::lround(in_.mSampleRate)), 0, nullptr);
    // A mono microphone in a stereo recording is heard in both ears at full level; stereo to mono is the
    // average of both sides (the resampler's defaults would attenuate by 3 dB).
    if (r >= 0 && inChannels == 1 && outChannels == 2) {
        // The matrix has one row per output channel and one column per input channel, and it must
        // be set before swr_init(). Here both outputs take the one input at 1.0; in the branch
        // below, samples of 0.8 and 0.4 give 0.6.
        const double matrix[2] = {1.0, 1.0};
        r = swr_set_matrix(swr_, matrix, 1);
    } else if (r >= 0 && inChannels == 2 && outChannels == 1) {
        const double matrix[2] = {0.5, 0.5};
        r = swr_set_matrix(swr_, matrix, 2);
    }
    if (r >= 0) {
        r = swr_init(swr_);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // Four packets is only the starting size: av_audio_fifo_write() enlarges the FIFO when a write
    // needs more.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outChannels, kFramesPerPacket * 4);
    if (r < 0 || fifo_ == nullptr) {
        failed_ = true;
        return kAudioConverterErr_FormatNotSupported;
    }
    frame_.assign(static_cast<std::size_t>(outChannels), std::vector<float>(kFramesPerPacket));
    const bool planar = (in_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    // Planar input arrives in one buffer per channel, interleaved input in a single buffer.
    inputList_ = makeAudioBufferList(planar ? in_.mChannelsPerFrame : 1);
    codec_ = std::move(codec);
    return noErr;
}

OSStatus OpaqueAudioConverter::getProperty(AudioConverterPropertyID id, UInt32* size, void* data) {
    if (size == nullptr || data == nullptr) {
        return kAudio_ParamError;
    }
    if (disposed_) {
        return kAudioConverterErr_UnspecifiedError;
    }
    // `*size` is the room in `data` on the way in and the bytes written on the way out. Larger
    // room is accepted; too little leaves both untouched.
    auto put = [&](const auto& value) -> OSStatus {
        if (*size < sizeof(value)) {
            return kAudioConverterErr_BadPropertySizeError;
        }
        std::memcpy(data, &value, sizeof(value));
        *size = sizeof(value);
        return noErr;
    };
    switch (id) {
    case kAudioConverterPropertyMaximumOutputPacketSize:
        // An upper bound for sizing output buffers, not the size of a typical packet: 768 bytes
        // per channel, so 1536 for stereo. It needs no open encoder.
        return put(UInt32(kMaxPacketBytesPerChannel * out_.mChannelsPerFrame));
    case kAudioConverterCurrentInputStreamDescription:
        return put(in_);
    case kAudioConverterCurrentOutputStreamDescription: {
        // Reading this property, or the prime info below, opens the encoder and so fixes the bit
        // rate. A caller that wants its own rate has to set it first.
        if (OSStatus s = openIfNeeded(); s != noErr) {
            return s;
        }
        AudioStreamBasicDescription d = out_;
        d.mFormatFlags = 0;
        d.mBytesPerPacket = 0;
        d.mFramesPerPacket = kFramesPerPacket;
        d.mBytesPerFrame = 0;
        d.mBitsPerChannel = 0;
        return put(d);
    }
    case kAudioConverterPrimeInfo: {
        if (OSStatus s = openIfNeeded(); s != noErr) {
            return s;
        }
        AudioConverterPrimeInfo info;
        info.leadingFrames = codec_->primingFrames();
        return put(info);
    }
    case kAudioConverterEncodeBitRate:
        // Before the encoder opens this is the requested value, 0 if none was set. Afterwards it
        // is the rate the codec reports.
        return put(codec_ ? codec_->bitRate() : requestedBitRate_);
    default:
        return kAudioConverterErr_PropertyNotSupported;
    }
}

OSStatus OpaqueAudioConverter::setProperty(AudioConverterPropertyID id, UInt32 size, const void* data) {
    if (data == nullptr) {
        return kAudio_ParamError;
    }
    if (disposed_) {
        return kAudioConverterErr_UnspecifiedError;
    }
    if (id != kAudioConverterEncodeBitRate) {
        return kAudioConverterErr_PropertyNotSupported;
    }
    if (size != sizeof(UInt32)) {
        return kAudioConverterErr_BadPropertySizeError;
    }
    // The encoder is opened with its rate; once it runs the rate is fixed.
    if (codec_) {
        return kAudioConverterErr_OperationNotSupported;
    }
    std::memcpy(&requestedBitRate_, data, sizeof(UInt32));
    return noErr;
}

// Moves one full packet from the FIFO through the encoder into `pending_`. Callers first check
// that 1024 frames are there, since a short read counts as an error.
OSStatus OpaqueAudioConverter::encodeFromFifo() {
    float* planes[kMaxChannels];
    for (std::size_t c = 0; c < frame_.size(); ++c) {
        planes[c] = frame_[c].data();
    }
    if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(planes), kFramesPerPacket) != kFramesPerPacket) {
        return kAudioConverterErr_UnspecifiedError;
    }
    return codec_->encode(planes, pending_) ? noErr : kAudioConverterErr_UnspecifiedError;
}

// What the resampler holds, the last partial packet padded with silence, and then the packets the encoder
// holds: the input's last frame is in a packet.
OSStatus OpaqueAudioConverter::endOfInput() {
    // Set before the work, so a failure further down is not retried and the encoder is not flushed
    // twice. Later fill() calls still hand out what reached `pending_`, then return no packets.
    ended_ = true;
    if (OSStatus s = resampleIntoFifo(nullptr, 0); s != noErr) {
        return s;
    }
    // The resampler's tail can complete a packet, so full ones go out before the remainder is
    // padded.
    while (av_audio_fifo_size(fifo_) >= kFramesPerPacket) {
        if (OSStatus s = encodeFromFifo(); s != noErr) {
            return s;
        }
    }
    if (const int rest = av_audio_fifo_size(fifo_); rest > 0) {
        float* planes[kMaxChannels];
        for (std::size_t c = 0; c < frame_.size(); ++c) {
            // The planes still hold the previous packet, so they are cleared before the short
            // read. With 300 frames left, the packet has 300 real frames followed by 724 of
            // silence. With none left, no padding packet is made.
            std::fill(frame_[c].begin(), frame_[c].end(), 0.0f);
            planes[c] = frame_[c].data();
        }
        if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(planes), rest) != rest ||
            !codec_->encode(planes, pending_)) {
            return kAudioConverterErr_UnspecifiedError;
        }
    }
    return codec_->flush(pending_) ? noErr : kAudioConverterErr_UnspecifiedError;
}

// Calls the input callback once and resamples what it gives. No frames with noErr means the input
// has ended; no frames with an error leaves the input open, so a later call can ask again. Frames
// that come with an error are still converted and kept, and the error is passed on.
OSStatus OpaqueAudioConverter::pullInput(const AudioConverterRef& self, AudioConverterComplexInputDataProc proc,
                                         void* user, bool& gotInput, bool& ended) {
    gotInput = false;
    ended = false;
    // Ask for what completes the next packet, in input frames.
    const int missing = kFramesPerPacket - av_audio_fifo_size(fifo_);
    // Rounded up so that the request covers the gap: from 48000 to 44100 Hz with an empty FIFO,
    // 1024 * 48000 / 44100 = 1114.6, so 1115 frames are asked for. If the resampler holds some
    // back and the packet stays short, fill() simply pulls again.
    UInt32 frames = static_cast<UInt32>(std::ceil(double(std::max(missing, 1)) * in_.mSampleRate / out_.mSampleRate));
    for (UInt32 b = 0; b < inputList_->mNumberBuffers; ++b) {
        // Clears the pointers of the previous call, so a buffer the callback leaves unset is
        // caught by the null check below instead of being read as new data.
        inputList_->mBuffers[b] = AudioBuffer{};
    }
    AudioStreamPacketDescription* ignored = nullptr;
    const UInt32 asked = frames;
    OSStatus status = proc(self, &frames, inputList_.get(), &ignored, user);
    if (frames == 0) {
        ended = status == noErr;
        return status;
    }
    gotInput = true;
    // Never read beyond what the callback described.
    frames = std::min(frames, asked);
    // Bytes per buffer, not in total: 1115 frames of 16-bit stereo need 4460 bytes in the one
    // interleaved buffer, or 2230 in each of two planar ones.
    const UInt32 bytes = frames * in_.mBytesPerFrame;
    const std::uint8_t* in[kMaxChannels] = {};
    for (UInt32 b = 0; b < inputList_->mNumberBuffers; ++b) {
        if (inputList_->mBuffers[b].mData == nullptr || inputList_->mBuffers[b].mDataByteSize < bytes) {
            return kAudioConverterErr_InvalidInputSize;
        }
        in[b] = static_cast<const std::uint8_t*>(inputList_->mBuffers[b].mData);
    }
    if (OSStatus s = resampleIntoFifo(in, static_cast<int>(frames)); s != noErr) {
        return s;
    }
    return status;
}

// Null input drains what the resampler holds.
OSStatus OpaqueAudioConverter::resampleIntoFifo(const std::uint8_t** in, int frames) {
    // An upper bound that includes samples held from earlier calls; swr_convert() returns the real
    // count. Zero frames out for real input is no error, as the resampler may keep them for its
    // filter.
    const int outCapacity = swr_get_out_samples(swr_, frames);
    if (outCapacity < 0) {
        return kAudioConverterErr_UnspecifiedError;
    }
    if (outCapacity == 0 && in == nullptr) {
        return noErr; // nothing held
    }
    resampled_.resize(frame_.size());
    float* outPlanes[kMaxChannels];
    for (std::size_t c = 0; c < resampled_.size(); ++c) {
        // The planes only grow, so their memory is reused from call to call.
        if (resampled_[c].size() < static_cast<std::size_t>(outCapacity)) {
            resampled_[c].resize(static_cast<std::size_t>(outCapacity));
        }
        outPlanes[c] = resampled_[c].data();
    }
    const int got = swr_convert(swr_, reinterpret_cast<std::uint8_t**>(outPlanes), outCapacity, in, frames);
    if (got < 0 || (got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(outPlanes), got) != got)) {
        return kAudioConverterErr_UnspecifiedError;
    }
    return noErr;
}

// Each pass of the loop takes the first step that applies: hand out a pending packet, encode a
// full block, stop if the input has ended, or pull more input. No packets with noErr, when some
// were asked for, therefore means the end of the stream.
OSStatus OpaqueAudioConverter::fill(const AudioConverterRef& self, AudioConverterComplexInputDataProc proc, void* user,
                                    UInt32* ioPackets, AudioBufferList* outData, AudioStreamPacketDescription* descs) {
    if (ioPackets == nullptr || outData == nullptr || outData->mNumberBuffers < 1 || proc == nullptr) {
        return kAudio_ParamError;
    }
    if (OSStatus s = openIfNeeded(); s != noErr) {
        *ioPackets = 0;
        return s;
    }
    const UInt32 wanted = *ioPackets;
    const UInt32 capacity = outData->mBuffers[0].mDataByteSize;
    auto* dst = static_cast<std::uint8_t*>(outData->mBuffers[0].mData);
    UInt32 produced = 0;
    UInt32 used = 0;
    OSStatus status = noErr;
    while (produced < wanted) {
        if (!pending_.empty()) {
            const Packet& p = pending_.front();
            // Packets are never split. With room for 1000 bytes and 700 used, a 400-byte packet
            // waits and the call succeeds with what it has. If not even the first one fits, or
            // there is no buffer, the caller gets an error but the packet is kept.
            if (dst == nullptr || used + p.size() > capacity) {
                // Kept for the next call, which brings more room.
                if (produced == 0) {
                    status = kAudioConverterErr_InvalidOutputSize;
                }
                break;
            }
            std::memcpy(dst + used, p.data(), p.size());
            if (descs != nullptr) {
                // Offsets count from the start of this call's buffer: packets of 300 and 250 bytes
                // start at 0 and 300. The zero says that the frame count does not vary between
                // packets.
                descs[produced] = AudioStreamPacketDescription{SInt64(used), 0, UInt32(p.size())};
            }
            used += static_cast<UInt32>(p.size());
            ++produced;
            pending_.pop_front();
            continue;
        }
        if (av_audio_fifo_size(fifo_) >= kFramesPerPacket) {
            if ((status = encodeFromFifo()) != noErr) {
                break;
            }
            continue;
        }
        if (ended_) {
            break;
        }
        bool gotInput = false;
        bool ended = false;
        status = pullInput(self, proc, user, gotInput, ended);
        if (ended) {
            if ((status = endOfInput()) != noErr) {
                break;
            }
            continue;
        }
        // Packets copied before an error still count, so the caller must look at the packet count
        // as well as the status. Frames already in the FIFO stay there for the next call.
        if (status != noErr || !gotInput) {
            break;
        }
    }
    *ioPackets = produced;
    // This overwrites the capacity the caller passed in. A caller that reuses the buffer list must
    // put the full size back before the next call, or the room shrinks to what was last used.
    outData->mBuffers[0].mDataByteSize = used;
    return status;
}

// Checks the formats and creates the converter without opening the encoder, so an encoder or
// resampler that refuses the settings is reported by a later call. Once the arguments pass the
// null check, `outConverter` is cleared, and it stays null if a format is rejected.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                           AudioConverterRef* outConverter) {
    if (in == nullptr || out == nullptr || outConverter == nullptr) {
        return kAudio_ParamError;
    }
    outConverter->reset();
    AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
    if (!isSupportedPcm(*in, inFormat)) {
        return kAudioConverterErr_FormatNotSupported;
    }
    // The whole-number test comes before the cast to int, which would otherwise turn 44100.5 into
    // 44100 and let it pass.
    const double rate = out->mSampleRate;
    if (out->mFormatID != kAudioFormatMPEG4AAC || rate != std::floor(rate) || !isSupportedAacRate(int(rate)) ||
        out->mChannelsPerFrame == 0 || out->mChannelsPerFrame > kMaxChannels) {
        return kAudioConverterErr_FormatNotSupported;
    }
    // libav's informational lines (encoder statistics at close) are not ours to print.
    static std::once_flag quiet;
    // The log level belongs to the whole process, not to this converter, so it is set just once.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::optional<AudioConverterFakeEncoder> fake;
    {
        ns::LockGuard lock(gFakeMutex);
        // The setting is copied into the converter, so changing it later affects only converters
        // created afterwards.
        fake = gFake;
    }
    *outConverter = std::make_shared<OpaqueAudioConverter>(*in, *out, inFormat, fake);
    return noErr;
}

// Frees the converter's resources at once but leaves the caller's reference set. The object itself
// goes away with its last reference.
OSStatus AudioConverterDispose(const AudioConverterRef& converter) {
    if (!converter) {
        return kAudio_ParamError;
    }
    converter->release();
    return noErr;
}

OSStatus AudioConverterGetProperty(const AudioConverterRef& converter, AudioConverterPropertyID id, UInt32* size,
                                   void* data) {
    return converter ? converter->getProperty(id, size, data) : kAudio_ParamError;
}

OSStatus AudioConverterSetProperty(const AudioConverterRef& converter, AudioConverterPropertyID id, UInt32 size,
                                   const void* data) {
    return converter ? converter->setProperty(id, size, data) : kAudio_ParamError;
}

OSStatus AudioConverterFillComplexBuffer(const AudioConverterRef& converter, AudioConverterComplexInputDataProc proc,
                                         void* user, UInt32* ioPackets, AudioBufferList* outData,
                                         AudioStreamPacketDescription* descs) {
    return converter ? converter->fill(converter, proc, user, ioPackets, outData, descs) : kAudio_ParamError;
}

// An empty value brings back the libavcodec encoder for converters created from then on.
void AudioConverterTestingUseFakeEncoder(std::optional<AudioConverterFakeEncoder> fake) {
    ns::LockGuard lock(gFakeMutex);
    gFake = fake;
}
