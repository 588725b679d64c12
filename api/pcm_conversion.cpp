/*
 * Converts between interleaved 16-bit PCM and float blocks kept per channel, with stereo carried
 * as scaled sum and difference. On output, SSE2 loops handle whole groups of samples and scalar
 * loops finish the rest. Both paths must clip, round and treat NaN alike, or a sample's value
 * would depend on its position in the frame.
 */
#include "api/pcm_conversion.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tables/codec_constants.h"

namespace {

constexpr float kPcmHighest = 32767.0f;
constexpr float kPcmLowest = -32767.0f;  // symmetric clipping: -32768 is never produced

int16_t ToPcmSample(float value) {
    if (value > kPcmHighest) return 32767;
    if (value < kPcmLowest) return -32767;
    // A NaN fails both range tests above and must be caught before the cast, whose result would be
    // undefined for it.
    if (value != value) return 0;                        // a NaN carries no signal
    return static_cast<int16_t>(std::nearbyint(value));  // halves to the even neighbour
}

#if defined(__SSE2__)
// ToPcmSample on four values: a NaN becomes 0, the rest are clipped and then
// rounded in the current mode, as nearbyint rounds.
inline __m128i ToPcmSamples(__m128 v) {
    // The comparison gives zero bits for a NaN lane, so the AND turns it into 0. This has to
    // precede the clipping, where the maximum would return its second operand and make a NaN
    // -32767.
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(kPcmLowest)), _mm_set1_ps(kPcmHighest));
    return _mm_cvtps_epi32(v);
}

// (a op b) * scale in double, rounded to float, for four pairs (op: + or -).
inline __m128 StereoSum(__m128 a, __m128 b, bool difference) {
    const __m128d scale = _mm_set1_pd(static_cast<double>(kStereoOutputScale));
    // The conversion widens only the two low lanes, so the upper pair is moved down first. Double
    // precision matches the scalar loop.
    const __m128d a0 = _mm_cvtps_pd(a), a1 = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d b0 = _mm_cvtps_pd(b), b1 = _mm_cvtps_pd(_mm_movehl_ps(b, b));
    const __m128d r0 = _mm_mul_pd(difference ? _mm_sub_pd(a0, b0) : _mm_add_pd(a0, b0), scale);
    const __m128d r1 = _mm_mul_pd(difference ? _mm_sub_pd(a1, b1) : _mm_add_pd(a1, b1), scale);
    return _mm_movelh_ps(_mm_cvtpd_ps(r0), _mm_cvtpd_ps(r1));
}
#endif

}  // namespace

void ConvertPcmToFloat(const int16_t *pcm, float *inputBuffer, int32_t channelCount, int32_t longBlockLength) {
    if (channelCount == 2) {
        // The two older stereo blocks take 4 * longBlockLength floats: at 320, the new mid starts
        // at 1280 and the side at 1600.
        float *mid = inputBuffer + 4 * longBlockLength;
        float *side = mid + longBlockLength;
        for (int32_t i = 0; i < longBlockLength; ++i) {
            const int32_t left = pcm[2 * i], right = pcm[2 * i + 1];
            // The sum is formed in 32-bit integers, so even 32767 + 32767 = 65534 cannot overflow
            // and converts to float exactly.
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
        int32_t i = 0;
#if defined(__SSE2__)
        for (; i + 4 <= count; i += 4) {
            const __m128 m = _mm_loadu_ps(mid + i), s = _mm_loadu_ps(side + i);
            const __m128i left = ToPcmSamples(StereoSum(s, m, false));
            const __m128i right = ToPcmSamples(StereoSum(m, s, true));
            // Interleaves to L0 R0 L1 R1 and L2 R2 L3 R3. The saturating pack changes no value,
            // since clipping is already done.
            const __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(left, right), _mm_unpackhi_epi32(left, right));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pcm + 2 * i), pairs);
        }
#endif
        // Takes what the vector loop left: samples 8 and 9 for a count of 10, or all of them
        // without SSE2.
        for (; i < count; ++i) {
            const double m = mid[i], s = side[i];
            const float right = static_cast<float>((m - s) * kStereoOutputScale);
            const float left = static_cast<float>((s + m) * kStereoOutputScale);
            pcm[2 * i] = ToPcmSample(left);
            pcm[2 * i + 1] = ToPcmSample(right);
        }
        return;
    }
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i low = ToPcmSamples(_mm_loadu_ps(output + i)), high = ToPcmSamples(_mm_loadu_ps(output + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pcm + i), _mm_packs_epi32(low, high));
    }
#endif
    for (; i < count; ++i) pcm[i] = ToPcmSample(output[i]);
}
