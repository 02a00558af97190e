/*
 * Turns one access unit into whole 188-byte packets: a PAT, a PMT, then the PES packets the unit
 * needs. mux computes the exact output size first, grows the shared buffer, then lets the writers
 * append at buffer_length_, with writeTsPes consuming the unit packet by packet through the active
 * stream's state. The size calculation and the writers hold the same layout rules separately, so a
 * change to one must be matched in the other. Continuity counters outlast a call; the buffer's
 * content does not.
 */
#include "media/muxer/Multiplexer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace tsmuxer {
namespace {

constexpr uint32_t kTsHeaderSize = 4;
// Fixed PES fields take 9 bytes and the PTS 5; the video size adds the 5 zero bytes that
// writePesHeader appends.
constexpr uint32_t kAudioPesHeaderSize = 14;
constexpr uint32_t kVideoPesHeaderSize = 19;
constexpr uint32_t kAudSize = 6;
constexpr uint8_t kAud[kAudSize] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// Ends in a precomputed CRC over the 12 bytes from index 5, so changing one of those means
// recomputing the last four. The counter stamped into byte 3 lies outside that range.
constexpr std::array<uint8_t, 21> kPat = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                          0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};

// Entry i is the result of shifting byte i through eight CRC steps, so crc32Mpeg2 needs one lookup
// per byte.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

uint32_t pesHeaderSize(Codec codec) {
    return codec == Codec::H264 ? kVideoPesHeaderSize : kAudioPesHeaderSize;
}

} // namespace

uint32_t crc32Mpeg2(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

// Judges by the first NAL unit alone. Without a start code nal stays 0 and byte 0 is read as the
// NAL header, so a unit beginning 0x09 0xF0 counts as having a delimiter. Sizes under 4 return
// before the pointer is read, which lets mux pass null with size 0.
bool needsAccessUnitDelimiter(const uint8_t* data, int32_t size) {
    if (size < 4) {
        return false;
    }
    int32_t nal = 0;
    if (data[1] == 0 && data[2] == 0 && data[3] == 1) {
        nal = 4;
    } else if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        nal = 3;
    }
    // A start code with nothing behind it holds no delimiter; never look past the unit.
    if (nal >= size) {
        return true;
    }
    return (data[nal] & 0x1F) != 9;
}

// Predicts what mux will write. A 164-byte video unit lacking a delimiter puts 158 bytes in its
// first packet and 6 in a second; with PAT and PMT that is 4 * 188 = 752. Zero or negative sizes
// give the two tables alone, 376 bytes.
uint64_t Multiplexer::bytesForAccessUnit(Codec codec, const uint8_t* data, int32_t size) {
    uint64_t packets = 2;
    if (size > 0) {
        const uint64_t r = static_cast<uint64_t>(size);
        const uint32_t pes = pesHeaderSize(codec);
        const bool aud = codec == Codec::H264 && needsAccessUnitDelimiter(data, size);
        uint64_t first;
        if (aud && r <= kAudSize) {
            first = r;
        } else if (aud && kTsHeaderSize + pes + r < kTsPacketSize) {
            // The adaptation field is sized without the delimiter, so the last 6 bytes spill into a second packet.
            first = r - kAudSize;
        } else {
            first = std::min<uint64_t>(r, kTsPacketSize - kTsHeaderSize - pes - (aud ? kAudSize : 0));
        }
        const uint64_t payload = kTsPacketSize - kTsHeaderSize;
        packets += 1 + (r - first + payload - 1) / payload;
    }
    return packets * kTsPacketSize;
}

Multiplexer::Multiplexer(bool videoOnly) {
    if (!videoOnly) {
        streams_[Codec::AAC] = OutputStream{.pid = kAudioPid};
    }
    streams_[Codec::H264] = OutputStream{.pid = kVideoPid};
    buildPmt();
}

// Needs streams_ filled first. The length at index 7 must be set before the CRC, which covers it:
// 27 bytes with both streams give 27 - 8 + 4 = 23, and 22 bytes for video alone give 18.
void Multiplexer::buildPmt() {
    pmt_packet_ = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1,
                   0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
    if (streams_.count(Codec::AAC) != 0) {
        pmt_packet_.insert(pmt_packet_.end(), {0x0F, 0xE1, 0x01, 0xF0, 0x00});
    }
    // section_length counts from after its own field through the CRC.
    pmt_packet_[7] = static_cast<uint8_t>(pmt_packet_.size() - 8 + 4);
    const uint32_t crc = crc32Mpeg2(pmt_packet_.data() + 5, pmt_packet_.size() - 5);
    for (int shift = 24; shift >= 0; shift -= 8) {
        pmt_packet_.push_back(static_cast<uint8_t>(crc >> shift));
    }
}

const uint8_t* Multiplexer::muxAac(const uint8_t* data, int32_t size, uint64_t pts, int32_t* length) {
    return mux(Codec::AAC, FrameToEncode{data, size, pts}, length);
}

const uint8_t* Multiplexer::muxH264(const uint8_t* data, int32_t size, uint64_t pts, int32_t* length) {
    return mux(Codec::H264, FrameToEncode{data, size, pts}, length);
}

const uint8_t* Multiplexer::mux(Codec codec, const FrameToEncode& frame, int32_t* length) {
    *length = 0;
    buffer_length_ = 0;
    const auto it = streams_.find(codec);
    if (it == streams_.end() || (frame.size > 0 && frame.data == nullptr)) {
        return nullptr;
    }
    // Size the whole call before touching any counter, so a refused call leaves the streams continuous.
    const uint64_t needed = bytesForAccessUnit(codec, frame.data, frame.size);
    if (needed >= kMaxBufferLength) {
        return nullptr;
    }
    // Only grows, so later calls reuse the memory; growing may move it, one reason a returned
    // pointer lasts only until the next call.
    if (buffer_.size() < needed) {
        buffer_.resize(needed);
    }

    active_stream_ = &it->second;
    writePat();
    writePmt();
    OutputStream& stream = *active_stream_;
    stream.pes_header_written = false;
    stream.frame_size_bytes = frame.size;
    stream.frame_data = frame.data;
    stream.pts = static_cast<int64_t>(frame.pts);
    insert_aud_ = codec == Codec::H264 && needsAccessUnitDelimiter(frame.data, frame.size);
    // Ends because writeTsPes takes at least one byte each time; an empty unit skips the loop and
    // yields the tables alone.
    while (stream.frame_size_bytes > 0) {
        const int32_t written = writeTsPes();
        stream.frame_data += written;
        stream.frame_size_bytes -= written;
    }
    assert(buffer_length_ == needed);
    *length = static_cast<int32_t>(buffer_length_);
    return buffer_.data();
}

void Multiplexer::writeToBuffer(const uint8_t* data, size_t size) {
    assert(buffer_length_ + size <= buffer_.size());
    std::memcpy(buffer_.data() + buffer_length_, data, size);
    buffer_length_ += static_cast<uint32_t>(size);
}

void Multiplexer::writePat() {
    writeTablePacket(kPat.data(), kPat.size(), pat_continuity_counter_);
}

void Multiplexer::writePmt() {
    writeTablePacket(pmt_packet_.data(), pmt_packet_.size(), pmt_continuity_counter_);
}

void Multiplexer::writeTablePacket(const uint8_t* table, size_t size, uint32_t& continuity_counter) {
    uint8_t* p = buffer_.data() + buffer_length_;
    std::memcpy(p, table, size);
    p[3] = static_cast<uint8_t>(0x10 | (continuity_counter & 0x0F));
    std::memset(p + size, 0xFF, kTsPacketSize - size);
    buffer_length_ += kTsPacketSize;
    continuity_counter = (continuity_counter + 1) & 0x0F;
}

// Padding sits ahead of the payload, so its size has to be known before anything is written: h
// counts the header bytes, r the unit's remaining bytes, and the adaptation field absorbs the
// rest.
int32_t Multiplexer::writeTsPes() {
    OutputStream& stream = *active_stream_;
    const bool first = !stream.pes_header_written;
    const bool video = stream.pid == kVideoPid;
    const uint32_t r = static_cast<uint32_t>(stream.frame_size_bytes);
    uint32_t h = kTsHeaderSize;
    if (first) {
        h += video ? kVideoPesHeaderSize : kAudioPesHeaderSize;
        // A unit of up to 6 bytes would leave no room for itself behind the delimiter: count the delimiter in.
        if (video && insert_aud_ && r <= kAudSize) {
            // Otherwise a 3-byte unit would get a 162-byte field, and 4 + 162 + 19 + 6 = 191 bytes
            // would precede the unit.
            h += kAudSize;
        }
    }
    const bool padded = static_cast<uint64_t>(h) + r < kTsPacketSize;

    uint8_t* p = buffer_.data() + buffer_length_;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(((stream.pid >> 8) & 0x1F) | (first ? 0x40 : 0x00));
    p[2] = static_cast<uint8_t>(stream.pid & 0xFF);
    p[3] = static_cast<uint8_t>((padded ? 0x30 : 0x10) | (stream.continuity_counter & 0x0F));
    buffer_length_ += kTsHeaderSize;
    if (padded) {
        write_adaptation_field_section(kTsPacketSize - (h + r));
    }
    if (first) {
        writePesHeader(0);
        if (video) {
            writeH264AudIfAbsent();
        }
        stream.pes_header_written = true;
    }
    // Wraps instead of overflowing; only the low four bits are ever written.
    stream.continuity_counter = static_cast<int32_t>(static_cast<uint32_t>(stream.continuity_counter) + 1u);

    // The rest of this packet, or of the unit if that is less. Headers must never fill a packet
    // exactly: the modulo would be 0 and the room would read as 188.
    const uint32_t n = std::min(kTsPacketSize - buffer_length_ % kTsPacketSize, r);
    writeToBuffer(stream.frame_data, n);
    return static_cast<int32_t>(n);
}

void Multiplexer::write_adaptation_field_section(uint32_t size) {
    uint8_t* p = buffer_.data() + buffer_length_;
    // The length byte does not count itself, so a one-byte gap becomes a lone 0 with no flags
    // byte.
    p[0] = static_cast<uint8_t>(size - 1);
    if (size > 1) {
        // No flags: no discontinuity, random access or PCR.
        p[1] = packetHasPcr() ? 0x10 : 0x00;
        std::memset(p + 2, 0xFF, size - 2);
    }
    buffer_length_ += size;
}

void Multiplexer::writePesHeader(int) {
    const OutputStream& stream = *active_stream_;
    const bool video = stream.pid == kVideoPid;
    // The field holds 33 bits, so times wrap at 2^33. They are split into 3, 15 and 15 bits, each
    // part followed by a marker bit: 2^32 gives 0x29 in the first byte.
    const uint64_t pts = static_cast<uint64_t>(stream.pts) & ((uint64_t{1} << 33) - 1);
    uint8_t* p = buffer_.data() + buffer_length_;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = video ? 0xE0 : 0xC0;
    // Video PES packets are unbounded; audio ones carry the ADTS frame plus the 8 header bytes after this field.
    const uint32_t pesLength = video ? 0 : (static_cast<uint32_t>(stream.frame_size_bytes) + 8) & 0xFFFF;
    p[4] = static_cast<uint8_t>(pesLength >> 8);
    p[5] = static_cast<uint8_t>(pesLength);
    p[6] = 0x80;
    p[7] = 0x80;
    p[8] = 0x05;
    p[9] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
    p[10] = static_cast<uint8_t>((pts >> 22) & 0xFF);
    p[11] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
    p[12] = static_cast<uint8_t>((pts >> 7) & 0xFF);
    p[13] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
    if (video) {
        // Counted as payload: leading zero bytes ahead of the unit's first start code.
        std::memset(p + 14, 0, 5);
    }
    buffer_length_ += video ? kVideoPesHeaderSize : kAudioPesHeaderSize;
}

void Multiplexer::writeH264AudIfAbsent() {
    if (insert_aud_) {
        writeToBuffer(kAud, kAudSize);
    }
}

} // namespace tsmuxer
