/*
 * Checks conversion of float PCM to AAC packets through the AudioConverter calls: refused formats,
 * reported properties, packets held between fills, the decoded tone and use after disposal. A test
 * wraps one block of samples in a Feed, and Converter::fill pulls it through feedProc until the
 * feed runs dry, collecting the packets as separate byte vectors. One Converter is fed many Feeds
 * in turn, so what the resampler and encoder still hold must survive from one fill to the next.
 * Some tests swap in a fake encoder with numbered packets to check order and loss; another wraps
 * real packets in ADTS and has command-line tools measure them.
 */
#include "AudioToolbox/AudioConverter.h"
#include "AudioToolbox/AudioConverterTesting.h"

#include <TestSupport/CommandOutput.h>
#include <TestSupport/FloatPcm.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// In the planar layout each buffer holds one channel, so a frame takes 4 bytes per buffer whatever
// the channel count; two interleaved channels would take 8.
AudioStreamBasicDescription floatPcm(double rate, UInt32 channels, bool planar = false) {
    AudioStreamBasicDescription d = testsupport::interleavedFloatPcm(rate, channels);
    if (planar) {
        d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
        d.mBytesPerFrame = d.mBytesPerPacket = 4;
    }
    return d;
}

// Sets just the rate, format and channel count. The converter works out the rest, such as the 1024
// frames per packet that the property test reads back.
AudioStreamBasicDescription aac(double rate, UInt32 channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mChannelsPerFrame = channels;
    return d;
}

// One captured buffer handed out by the input callback, then 'insz' as the capture layer's encoder does.
struct Feed {
    // The converter is handed pointers into this vector, so it must stay alive and unresized while
    // a fill is running.
    std::vector<float> samples; // interleaved
    UInt32 channels = 1;
    UInt32 position = 0; // frames
    // Counts callback calls, including those that find the feed empty, so a test can prove that
    // the converter never asked for input.
    UInt32 requests = 0;
    UInt32 frames() const { return UInt32(samples.size() / channels); }
};

// Hands out as much of the feed as was asked for, without copying. With 480 frames held and 1024
// requested it gives 480, then answers the next request with zero frames and an error. That error
// means "no more for now": it ends the loop in fill, and the same converter can go on with a new
// Feed.
OSStatus feedProc(const AudioConverterRef&, UInt32* ioFrames, AudioBufferList* io, AudioStreamPacketDescription**,
                  void* user) {
    auto* f = static_cast<Feed*>(user);
    ++f->requests;
    // The subtraction is unsigned, so position must never pass frames(); adding just n below keeps
    // that true.
    UInt32 n = std::min(*ioFrames, f->frames() - f->position);
    *ioFrames = n;
    if (n == 0) {
        return kAudioConverterErr_InvalidInputSize;
    }
    io->mBuffers[0].mNumberChannels = f->channels;
    io->mBuffers[0].mData = f->samples.data() + std::size_t(f->position) * f->channels;
    io->mBuffers[0].mDataByteSize = n * 4 * f->channels;
    f->position += n;
    return noErr;
}

struct Converter {
    AudioConverterRef ref;
    // Largest packet the converter says it can produce, in bytes; fill sizes its output area from
    // it.
    UInt32 maxPacket = 0;
    explicit Converter(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                       UInt32 bitRate = 0) {
        EXPECT_EQ(AudioConverterNew(&in, &out, &ref), noErr);
        UInt32 size = sizeof(maxPacket);
        EXPECT_EQ(AudioConverterGetProperty(ref, kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacket),
                  noErr);
        // A bit rate of 0 leaves the converter's own choice in place. The rate has to be set here,
        // before the encoder is running.
        if (bitRate > 0) {
            EXPECT_EQ(AudioConverterSetProperty(ref, kAudioConverterEncodeBitRate, sizeof(bitRate), &bitRate), noErr);
        }
    }
    // Fills until the feed is used up, asking for `perCall` packets at a time.
    OSStatus fill(Feed& feed, UInt32 perCall, std::vector<std::vector<std::uint8_t>>& packets) {
        // Room for perCall packets of the largest size, so a fill cannot fail for lack of space:
        // 10 packets of 768 bytes give 7680.
        std::vector<std::uint8_t> area(std::size_t(maxPacket) * perCall);
        std::vector<AudioStreamPacketDescription> descs(perCall);
        for (;;) {
            AudioBufferList list;
            list.mNumberBuffers = 1;
            list.mBuffers[0] = AudioBuffer{1, UInt32(area.size()), area.data()};
            // The count goes in as the capacity and comes back as the packets written, so it is
            // reset on every round.
            UInt32 n = perCall;
            OSStatus s = AudioConverterFillComplexBuffer(ref, feedProc, &feed, &n, &list, descs.data());
            EXPECT_LE(n, perCall);
            // Packets are copied out before the status is looked at, because the call that runs
            // out of input may still deliver some. The copy is also needed since the next round
            // reuses the area.
            for (UInt32 i = 0; i < n; ++i) {
                auto* p = area.data() + descs[i].mStartOffset;
                packets.emplace_back(p, p + descs[i].mDataByteSize);
            }
            // The loop has no other exit, so the returned status is never noErr; after a used-up
            // feed it is the error from feedProc.
            if (s != noErr) {
                return s;
            }
        }
    }
};

// 1 kHz sine with a short loud burst, at the capture rate.
std::vector<float> sine(double rate, UInt32 channels, double seconds, double freq = 1000.0) {
    // Frames are counted first and then multiplied by the channels, which keeps the length a whole
    // number of frames. The phase starts at zero on each call, and all channels get the same
    // value.
    std::vector<float> s(std::size_t(rate * seconds) * channels);
    for (std::size_t i = 0; i < s.size() / channels; ++i) {
        float v = float(0.3 * std::sin(2 * M_PI * freq * double(i) / rate));
        for (UInt32 c = 0; c < channels; ++c) {
            s[i * channels + c] = v;
        }
    }
    return s;
}

std::string run(const std::string& command) {
    return testsupport::commandOutput(command);
}

// A minimal ADTS wrapper so that ffprobe can read the raw packets.
void writeAdts(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& packets, int sfi,
               int channels) {
    std::ofstream f(path, std::ios::binary);
    for (const auto& p : packets) {
        // The ADTS length field covers the 7 header bytes too. Its 13 bits are spread over three
        // bytes: a 193-byte packet gives 200, stored as 0, 25 and 0 from the high bits to the low.
        unsigned len = unsigned(p.size()) + 7;
        // The second byte marks the header as having no checksum, hence 7 bytes. The third holds
        // the AAC-LC profile, the rate index and the top channel bit: index 4 (44.1 kHz) with 2
        // channels gives 0x50.
        std::uint8_t h[7] = {0xFF,
                             0xF1,
                             std::uint8_t((1 << 6) | (sfi << 2) | ((channels >> 2) & 1)),
                             std::uint8_t(((channels & 3) << 6) | (len >> 11)),
                             std::uint8_t((len >> 3) & 0xFF),
                             std::uint8_t(((len & 7) << 5) | 0x1F),
                             0xFC};
        f.write(reinterpret_cast<const char*>(h), 7);
        f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
}

} // namespace

TEST(AudioConverter, RefusesFormatsItCannotConvert) {
    auto bigEndian = floatPcm(48000, 2);
    bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    auto int24 = floatPcm(48000, 2);
    int24.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    int24.mBitsPerChannel = 24;
    int24.mBytesPerFrame = 6;
    auto notPcm = aac(48000, 2);
    auto wrongFrameBytes = floatPcm(48000, 2);
    // Two interleaved float channels need 8 bytes per frame, so 4 contradicts the channel count.
    wrongFrameBytes.mBytesPerFrame = 4;
    auto noChannels = floatPcm(48000, 0);
    struct Case {
        const char* name;
        AudioStreamBasicDescription in, out;
    };
    const Case cases[] = {
        {"big endian", bigEndian, aac(44100, 2)},
        {"24-bit", int24, aac(44100, 2)},
        {"compressed input", notPcm, aac(44100, 2)},
        {"frame size", wrongFrameBytes, aac(44100, 2)},
        {"no input channels", noChannels, aac(44100, 2)},
        {"rate outside AAC", floatPcm(48000, 2), aac(50000, 2)},
        {"no output channels", floatPcm(48000, 2), aac(44100, 0)},
        {"PCM output", floatPcm(48000, 2), floatPcm(44100, 2)},
    };
    for (const auto& c : cases) {
        AudioConverterRef ref;
        EXPECT_EQ(AudioConverterNew(&c.in, &c.out, &ref), kAudioConverterErr_FormatNotSupported) << c.name;
        // A refusal must also leave the reference empty, not just return an error.
        EXPECT_FALSE(ref) << c.name;
    }
}

TEST(AudioConverter, ReportsPacketFormatPrimingAndBitRate) {
    Converter conv(floatPcm(48000, 1), aac(44100, 2), 96000);
    // AAC allows at most 6144 bits, or 768 bytes, per channel in a packet.
    EXPECT_EQ(conv.maxPacket, 2u * 768u);
    AudioStreamBasicDescription out;
    UInt32 size = sizeof(out);
    ASSERT_EQ(AudioConverterGetProperty(conv.ref, kAudioConverterCurrentOutputStreamDescription, &size, &out), noErr);
    EXPECT_EQ(out.mFramesPerPacket, 1024u);
    EXPECT_EQ(out.mSampleRate, 44100.0);
    EXPECT_EQ(out.mChannelsPerFrame, 2u);
    EXPECT_EQ(out.mFormatID, kAudioFormatMPEG4AAC);
    AudioConverterPrimeInfo prime;
    size = sizeof(prime);
    ASSERT_EQ(AudioConverterGetProperty(conv.ref, kAudioConverterPrimeInfo, &size, &prime), noErr);
    EXPECT_EQ(prime.leadingFrames, 1024u); // libavcodec's encoder delay, not a made-up figure
    UInt32 rate = 0;
    size = sizeof(rate);
    ASSERT_EQ(AudioConverterGetProperty(conv.ref, kAudioConverterEncodeBitRate, &size, &rate), noErr);
    EXPECT_EQ(rate, 96000u);
    // Once the encoder runs its rate is fixed.
    UInt32 other = 128000;
    // The constructor could still set the rate, but after the property reads above it is refused,
    // although no audio has been fed yet.
    EXPECT_NE(AudioConverterSetProperty(conv.ref, kAudioConverterEncodeBitRate, sizeof(other), &other), noErr);
    UInt32 tooSmall = 0;
    size = 2;
    EXPECT_EQ(AudioConverterGetProperty(conv.ref, kAudioConverterPrimeInfo, &size, &tooSmall),
              kAudioConverterErr_BadPropertySizeError);
}

// The packet stream must not depend on how the caller slices its requests: held packets and frames that do not
// complete a packet carry over between fills.
TEST(AudioConverter, PacketsDoNotDependOnHowManyAreAskedFor) {
    std::vector<std::vector<std::uint8_t>> byTen, byOne;
    for (auto* packets : {&byTen, &byOne}) {
        Converter conv(floatPcm(48000, 1), aac(44100, 1), 64000);
        // Captured buffers of 480 frames: every packet needs input from several of them.
        auto all = sine(48000, 1, 1.0);
        // Each 480-frame buffer becomes 441 frames at 44.1 kHz, so a 1024-frame packet spans about
        // three of them and many fills yield no packet. The 48000 samples divide evenly by 480,
        // which keeps the end iterator in range.
        for (std::size_t off = 0; off < all.size(); off += 480) {
            Feed feed;
            feed.samples.assign(all.begin() + std::ptrdiff_t(off), all.begin() + std::ptrdiff_t(off + 480));
            EXPECT_EQ(conv.fill(feed, packets == &byTen ? 10 : 1, *packets), kAudioConverterErr_InvalidInputSize);
            EXPECT_EQ(feed.position, 480u);
        }
    }
    // 48000 frames at 48 kHz are 44100 frames at 44.1 kHz: 43 full packets, less the encoder's one-packet lag
    // and what the resampler still holds.
    EXPECT_GE(byTen.size(), 41u);
    EXPECT_LE(byTen.size(), 43u);
    EXPECT_EQ(byTen, byOne);
}

TEST(AudioConverter, KeepsAPacketThatDoesNotFitForTheNextFill) {
    // The fake is taken up when a converter is created, so it is set just before and cleared just
    // after; this converter keeps it, and later ones get the real encoder.
    AudioConverterTestingUseFakeEncoder(AudioConverterFakeEncoder{2112, {1, 1, 1, 1}});
    Converter conv(floatPcm(44100, 1), aac(44100, 1));
    AudioConverterTestingUseFakeEncoder(std::nullopt);
    Feed feed;
    feed.samples = sine(44100, 1, 0.1);
    std::uint8_t small[4];
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = AudioBuffer{1, sizeof(small), small};
    AudioStreamPacketDescription desc[1];
    UInt32 n = 1;
    EXPECT_EQ(AudioConverterFillComplexBuffer(conv.ref, feedProc, &feed, &n, &list, desc),
              kAudioConverterErr_InvalidOutputSize);
    // The 4-byte buffer is too small for the packet, so the count must come back as 0 along with
    // the error.
    EXPECT_EQ(n, 0u);
    std::vector<std::vector<std::uint8_t>> packets;
    conv.fill(feed, 10, packets);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0][0], 0u); // packet 0 was kept, not lost
}

TEST(AudioConverter, FakeEncoderPacketsComeInOrderWhateverTheBursts) {
    AudioConverterTestingUseFakeEncoder(AudioConverterFakeEncoder{});
    Converter conv(floatPcm(44100, 2), aac(44100, 2));
    AudioConverterTestingUseFakeEncoder(std::nullopt);
    AudioConverterPrimeInfo prime;
    UInt32 size = sizeof(prime);
    ASSERT_EQ(AudioConverterGetProperty(conv.ref, kAudioConverterPrimeInfo, &size, &prime), noErr);
    EXPECT_EQ(prime.leadingFrames, 2112u);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int b = 0; b < 50; ++b) {
        Feed feed;
        feed.channels = 2;
        feed.samples = sine(44100, 2, 1000.0 / 44100);
        conv.fill(feed, 10, packets);
    }
    // 50 000 frames: 48 packets made, the last burst may still be held.
    ASSERT_GE(packets.size(), 44u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The fake encoder writes each packet's index into its first two bytes, low byte first, so
        // a lost, repeated or swapped packet shows up as a mismatch.
        EXPECT_EQ(packets[i][0] | (packets[i][1] << 8), int(i));
    }
}

// Real encoding checked by real tools: 48 kHz mono in, 44.1 kHz stereo AAC-LC out, still a 1 kHz tone.
TEST(AudioConverter, EncodesResampledAacThatDecodesToTheSameTone) {
    Converter conv(floatPcm(48000, 1), aac(44100, 2));
    std::vector<std::vector<std::uint8_t>> packets;
    auto all = sine(48000, 1, 5.0);
    for (std::size_t off = 0; off < all.size(); off += 1024) {
        Feed feed;
        // 240000 frames do not divide by 1024: the last block has 384, and std::min stops the copy
        // at the end.
        feed.samples.assign(all.begin() + std::ptrdiff_t(off),
                            all.begin() + std::ptrdiff_t(std::min(all.size(), off + 1024)));
        conv.fill(feed, 10, packets);
    }
    // The process id keeps test processes running at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("aacconv-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "a.aac";
    writeAdts(file, packets, 4, 2);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " +
                  file.string()),
              "aac,LC,44100,2\n");
    run("ffmpeg -v error -y -i " + file.string() + " " + (dir / "a.wav").string());
    // sox prints its statistics on stderr, so that is redirected into the captured output. The
    // labels searched for below are both 18 characters long, which is where the number is read
    // from.
    auto stat = run("sox " + (dir / "a.wav").string() + " -n remix 1 stat 2>&1");
    auto pos = stat.find("Rough   frequency:");
    ASSERT_NE(pos, std::string::npos) << stat;
    double freq = std::stod(stat.substr(pos + 18));
    EXPECT_NEAR(freq, 1000.0, 15.0);
    // Both channels carry the microphone at full level (about 0.3 peak).
    pos = stat.find("Maximum amplitude:");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_NEAR(std::stod(stat.substr(pos + 18)), 0.3, 0.05);
    // 5 s less what the encoder and resampler still hold: within a packet or two.
    EXPECT_NEAR(double(packets.size()) * 1024 / 44100, 5.0, 2.5 * 1024 / 44100);
    std::filesystem::remove_all(dir);
}

TEST(AudioConverter, DisposedConverterRefusesWork) {
    Converter conv(floatPcm(48000, 1), aac(44100, 1));
    EXPECT_EQ(AudioConverterDispose(conv.ref), noErr);
    Feed feed;
    feed.samples = sine(48000, 1, 0.1);
    std::vector<std::vector<std::uint8_t>> packets;
    EXPECT_NE(conv.fill(feed, 10, packets), noErr);
    EXPECT_TRUE(packets.empty());
    // The refusal must come before any input is pulled, and with a packet count of 0, or fill
    // would have collected empty packets.
    EXPECT_EQ(feed.requests, 0u);
}
