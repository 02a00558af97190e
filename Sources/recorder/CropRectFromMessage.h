#pragma once

#include <cstdint>

// The crop rectangle of a recording; the UI always sends all four values, with capitalised keys.
struct CropRectFromMessage {
    std::int64_t Height = 0;
    std::int64_t Width = 0;
    std::int64_t X = 0;
    std::int64_t Y = 0;
};
