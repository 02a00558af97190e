// Just enough of an H.264 sequence parameter set to learn the coded picture size (ITU-T H.264 7.3.2.1.1).
#include "CMInternal.h"

namespace {

// Reads bits from the highest of each byte down. Reading past the end returns zeros and clears
// ok_, which is never set again, so a caller can read many fields and check ok() once before using
// them.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) {
        // Drop emulation-prevention bytes: 00 00 03 -> 00 00.
        int zeros = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes.
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            bytes_.push_back(data[i]);
        }
    }

    bool ok() const { return ok_; }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 1) | bit();
        }
        return value;
    }

    // Exp-Golomb code: n zeros, a one, then n more bits, worth 2^n - 1 plus those bits. 00101 has
    // two zeros and the tail 01, giving 3 + 1 = 4. A run of 32 zeros clears ok_ and yields 0.
    std::uint32_t ue() {
        int leadingZeros = 0;
        while (ok_ && bit() == 0) {
            if (++leadingZeros > 31) {
                ok_ = false;
            }
        }
        if (!ok_) {
            return 0;
        }
        const std::uint64_t value = (std::uint64_t(1) << leadingZeros) - 1 + bits(leadingZeros);
        if (value > UINT32_MAX) {
            ok_ = false;
            return 0;
        }
        return std::uint32_t(value);
    }

    std::int32_t se() {
        const std::uint32_t code = ue();
        // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
        return (code & 1) != 0 ? std::int32_t((code + 1) / 2) : -std::int32_t(code / 2);
    }

private:
    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// The values are thrown away, but the list must be walked because its length depends on them: once
// nextScale is 0, no further deltas are stored. A first delta of -8 gives (8 - 8 + 256) % 256 = 0,
// and the rest reads nothing.
void skipScalingList(BitReader& reader, int size) {
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (nextScale != 0) {
            nextScale = (lastScale + reader.se() + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
}

// Profiles whose streams carry chroma format, bit depths and scaling lists. A wrong answer here
// would misalign every later field.
bool hasChromaInfo(std::uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

} // namespace

bool cmParseH264Dimensions(const std::uint8_t* sps, std::size_t size, CMVideoDimensions& dimensions) {
    if (size < 4) {
        return false;
    }
    // The first byte is the NAL unit header, so sps must begin there and not at a start code.
    BitReader reader(sps + 1, size - 1);
    const std::uint32_t profile = reader.bits(8);
    reader.bits(16); // constraint flags, level
    reader.ue();     // seq_parameter_set_id
    // Without the field, 4:2:0 applies.
    std::uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    if (hasChromaInfo(profile)) {
        chromaFormat = reader.ue();
        if (chromaFormat > 3) {
            return false;
        }
        if (chromaFormat == 3) {
            separateColourPlanes = reader.bits(1) != 0;
        }
        reader.ue(); // bit depths
        reader.ue();
        reader.bits(1);
        if (reader.bits(1) != 0) {
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && reader.ok(); ++i) {
                if (reader.bits(1) != 0) {
                    skipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }
    reader.ue(); // log2_max_frame_num_minus4
    const std::uint32_t pocType = reader.ue();
    // Other types carry no extra fields here.
    if (pocType == 0) {
        reader.ue();
    } else if (pocType == 1) {
        reader.bits(1);
        reader.se();
        reader.se();
        const std::uint32_t cycle = reader.ue();
        if (cycle > 255) {
            return false;
        }
        for (std::uint32_t i = 0; i < cycle && reader.ok(); ++i) {
            reader.se();
        }
    }
    reader.ue(); // max_num_ref_frames
    reader.bits(1);
    // Sizes are stored minus one, in units of 16 pixels; widening first keeps the addition from
    // wrapping.
    const std::uint64_t widthInMbs = std::uint64_t(reader.ue()) + 1;
    const std::uint64_t heightInMapUnits = std::uint64_t(reader.ue()) + 1;
    const bool frameMbsOnly = reader.bits(1) != 0;
    if (!frameMbsOnly) {
        reader.bits(1);
    }
    reader.bits(1); // direct_8x8_inference_flag
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (reader.bits(1) != 0) {
        cropLeft = reader.ue();
        cropRight = reader.ue();
        cropTop = reader.ue();
        cropBottom = reader.ue();
    }
    if (!reader.ok()) {
        return false;
    }
    const std::uint64_t chromaArrayType = separateColourPlanes ? 0 : chromaFormat;
    const std::uint64_t cropUnitX = chromaArrayType == 0 ? 1 : (chromaFormat == 3 ? 1 : 2);
    // Crop offsets count chroma samples, doubled vertically when fields are allowed. In a 4:2:0
    // stream with frames only, 68 map units give 1088 lines, and a bottom crop of 4 removes 4 * 2
    // = 8, leaving 1080.
    const std::uint64_t cropUnitY = (chromaArrayType == 0 ? 1 : (chromaFormat == 1 ? 2 : 1)) * (frameMbsOnly ? 1 : 2);
    const std::uint64_t width = widthInMbs * 16;
    const std::uint64_t height = heightInMapUnits * 16 * (frameMbsOnly ? 1 : 2);
    const std::uint64_t cropX = (cropLeft + cropRight) * cropUnitX;
    const std::uint64_t cropY = (cropTop + cropBottom) * cropUnitY;
    // The crop tests come first so that the unsigned subtractions cannot wrap. At least one pixel
    // must remain each way, and dimensions is left untouched on failure.
    if (cropX >= width || cropY >= height || width - cropX > INT32_MAX || height - cropY > INT32_MAX) {
        return false;
    }
    dimensions = {std::int32_t(width - cropX), std::int32_t(height - cropY)};
    return true;
}
