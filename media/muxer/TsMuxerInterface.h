#pragma once

#include <stdint.h>

// C interface of the native transport-stream multiplexer. The handle is an opaque native multiplexer; the bytes
// returned by muxAac and muxH264 belong to it and stay valid until the next mux call on the same handle or until
// destroyTsMuxer. A refused call returns null and sets *length to 0.
#ifdef __cplusplus
extern "C" {
#endif

void* createTsMuxer(void);
const uint8_t* muxAac(void* handle, const uint8_t* data, int32_t size, uint64_t pts, int32_t* length);
const uint8_t* muxH264(void* handle, const uint8_t* data, int32_t size, uint64_t pts, int32_t* length);
void destroyTsMuxer(void* handle);

#ifdef __cplusplus
}
#endif
