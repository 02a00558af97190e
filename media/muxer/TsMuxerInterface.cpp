/*
 * Forwards C calls to a heap-allocated Multiplexer that carries both streams, casting the opaque
 * handle back each time.
 */
#include "media/muxer/TsMuxerInterface.h"

#include "media/muxer/Multiplexer.h"

extern "C" {

void* createTsMuxer(void) {
    return new tsmuxer::Multiplexer(false);
}

const uint8_t* muxAac(void* handle, const uint8_t* data, int32_t size, uint64_t pts, int32_t* length) {
    if (handle == nullptr) {
        *length = 0;
        return nullptr;
    }
    return static_cast<tsmuxer::Multiplexer*>(handle)->muxAac(data, size, pts, length);
}

const uint8_t* muxH264(void* handle, const uint8_t* data, int32_t size, uint64_t pts, int32_t* length) {
    if (handle == nullptr) {
        *length = 0;
        return nullptr;
    }
    return static_cast<tsmuxer::Multiplexer*>(handle)->muxH264(data, size, pts, length);
}

// Deleting null does nothing, so a null handle is accepted. The output buffer goes with the
// object, ending the life of returned pointers.
void destroyTsMuxer(void* handle) {
    delete static_cast<tsmuxer::Multiplexer*>(handle);
}
}
