// PCM frames in and out of the engine's float buffers (stereo as mid and side).
#ifndef QAR_API_PCM_CONVERSION_H
#define QAR_API_PCM_CONVERSION_H

#include <cstdint>

// Fills the newest block of the encoder's input buffer (three blocks of
// channelCount x longBlockLength floats) from one frame of PCM.
void ConvertPcmToFloat(const int16_t *pcm, float *inputBuffer, int32_t channelCount, int32_t longBlockLength);
// One frame of PCM from count floats per channel (mid then side for stereo).
void ConvertFloatToPcm(const float *output, int16_t *pcm, int32_t count, int32_t channelCount);

#endif
