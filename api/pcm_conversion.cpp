#include "api/pcm_conversion.h"

#include <cmath>

#include "tables/codec_constants.h"

namespace {

constexpr float kPcmHighest = 32767.0f;
constexpr float kPcmLowest = -32767.0f;  // symmetric clipping: -32768 is never produced

int16_t ToPcmSample(float value) {
    if (value > kPcmHighest) return 32767;
    if (value < kPcmLowest) return -32767;
    if (value != value) return 0;                        // a NaN carries no signal
    return static_cast<int16_t>(std::nearbyint(value));  // halves to the even neighbour
}

}  // namespace

void ConvertPcmToFloat(const int16_t *pcm, float *inputBuffer, int32_t channelCount, int32_t longBlockLength) {
    if (channelCount == 2) {
        float *mid = inputBuffer + 4 * longBlockLength;
        float *side = mid + longBlockLength;
        for (int32_t i = 0; i < longBlockLength; ++i) {
            const int32_t left = pcm[2 * i], right = pcm[2 * i + 1];
            mid[i] = static_cast<float>(left + right) * kStereoInputScale;
            side[i] = static_cast<float>(left - right) * kStereoInputScale;
        }
        return;
    }
    float *block = inputBuffer + 2 * longBlockLength;
    for (int32_t i = 0; i < longBlockLength; ++i) block[i] = static_cast<float>(pcm[i]);
}

void ConvertFloatToPcm(const float *output, int16_t *pcm, int32_t count, int32_t channelCount) {
    if (channelCount == 2) {
        const float *mid = output, *side = output + count;
        for (int32_t i = 0; i < count; ++i) {
            const double m = mid[i], s = side[i];
            const float right = static_cast<float>((m - s) * kStereoOutputScale);
            const float left = static_cast<float>((s + m) * kStereoOutputScale);
            pcm[2 * i] = ToPcmSample(left);
            pcm[2 * i + 1] = ToPcmSample(right);
        }
        return;
    }
    for (int32_t i = 0; i < count; ++i) pcm[i] = ToPcmSample(output[i]);
}
