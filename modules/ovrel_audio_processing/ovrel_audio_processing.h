/* Echo cancellation for one mono stream, one 10 ms frame at a time.
 *
 * render is the far end (what the loudspeaker plays), capture the near end (the microphone); both are float
 * samples with full scale [-1, 1]. Each handle belongs to one thread at a time; distinct handles are
 * independent. */
#ifndef OVREL_AUDIO_PROCESSING_H
#define OVREL_AUDIO_PROCESSING_H

#include <stdint.h>

#if defined(__GNUC__)
#define OVREL_AUDIO_PROCESSING_API __attribute__((visibility("default")))
#else
#define OVREL_AUDIO_PROCESSING_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 8000, 16000, 32000, 44100 or 48000 Hz; any other rate gives NULL. NULL also when the canceller cannot be
 * set up. */
OVREL_AUDIO_PROCESSING_API void* OvrelWebRtcAECCreate(int32_t sampleRateHz);

/* Samples in each array of one OvrelWebRtcAECRemoveEchoes call: the rate / 100 (441 at 44100 Hz).
 * 0 for NULL. */
OVREL_AUDIO_PROCESSING_API int32_t OvrelWebRtcAECGetInputNumFrames(void* aec);

/* Removes the echo of render from capture, in place. render is only read. Consecutive calls carry
 * consecutive frames of the same two signals. Does nothing when any argument is NULL. */
OVREL_AUDIO_PROCESSING_API void OvrelWebRtcAECRemoveEchoes(void* aec, const float* render, float* capture);

/* NULL is ignored. */
OVREL_AUDIO_PROCESSING_API void OvrelWebRtcAECDestroy(void* aec);

#ifdef __cplusplus
}
#endif

#endif
