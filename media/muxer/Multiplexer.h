#pragma once

#include "media/muxer/Codec.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The native MPEG-2 transport-stream multiplexer: one H.264 and one ADTS AAC stream in a single program. Every
// access unit comes out as PAT, PMT and its PES packets; no PCR is ever written. The program reaches it only
// through the C interface of TsMuxerInterface.h (createTsMuxer, muxAac, muxH264, destroyTsMuxer); the media
// library's TsMuxer (media/TsMuxer.h) wraps that with presentation times.
namespace tsmuxer {

inline constexpr uint32_t kMaxBufferLength = 66'355'200;
inline constexpr uint32_t kTsPacketSize = 188;
inline constexpr int32_t kVideoPid = 0x100;
inline constexpr int32_t kAudioPid = 0x101;
inline constexpr int32_t kPmtPid = 0x1000;

struct OutputStream {
    int32_t pid = 0;
    // Packets written for this stream since creation; the header carries it modulo 16.
    int32_t continuity_counter = 0;
    bool pes_header_written = false;
    int32_t frame_size_bytes = 0;
    const uint8_t* frame_data = nullptr;
    int64_t pts = 0;
};

struct FrameToEncode {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    uint64_t pts = 0;
};

class Multiplexer {
public:
    // videoOnly leaves the AAC stream out of the program.
    explicit Multiplexer(bool videoOnly);

    // Both return the packets of one access unit (valid until the next call), or null with length 0 when the call
    // is refused; a refused call changes no continuity counter.
    const uint8_t* muxAac(const uint8_t* data, int32_t size, uint64_t pts, int32_t* length);
    const uint8_t* muxH264(const uint8_t* data, int32_t size, uint64_t pts, int32_t* length);

    // Bytes one call produces for an access unit, PAT and PMT included.
    static uint64_t bytesForAccessUnit(Codec codec, const uint8_t* data, int32_t size);

private:
    const uint8_t* mux(Codec codec, const FrameToEncode& frame, int32_t* length);
    void buildPmt();
    void writePat();
    void writePmt();
    // Copies one table packet (header and section), stamps its continuity counter and pads it with 0xFF.
    void writeTablePacket(const uint8_t* table, size_t size, uint32_t& continuity_counter);
    int32_t writeTsPes();
    void write_adaptation_field_section(uint32_t size);
    void writePesHeader(int);
    void writeH264AudIfAbsent();
    void writeToBuffer(const uint8_t* data, size_t size);
    bool packetHasPcr() const { return false; }

    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> pmt_packet_;
    uint32_t buffer_length_ = 0;
    std::map<Codec, OutputStream> streams_;
    OutputStream* active_stream_ = nullptr;
    uint32_t pat_continuity_counter_ = 0;
    uint32_t pmt_continuity_counter_ = 0;
    // Whether the current video access unit gets a delimiter, decided before its first packet is laid out.
    bool insert_aud_ = false;
};

// True when a delimiter goes in front of this access unit.
bool needsAccessUnitDelimiter(const uint8_t* data, int32_t size);

// CRC-32 of ISO/IEC 13818-1 (polynomial 0x04C11DB7, preset all ones, no reflection, no final inversion).
uint32_t crc32Mpeg2(const uint8_t* data, size_t size);

} // namespace tsmuxer
