// Sample format conversions between the tool's float pipeline and the codec's 16-bit PCM.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qarcli {

// Float samples use libsndfile's scale (full scale 32768), so 16-bit input survives unchanged.
inline int16_t FloatToPcm16(float x)
{
    float scaled = std::nearbyint(x * 32768.0f);
    if (scaled != scaled) return 0;  // a NaN sample has no value to keep: silence
    if (scaled > 32767.0f) return 32767;
    if (scaled < -32768.0f) return -32768;
    return static_cast<int16_t>(scaled);
}

inline float Pcm16ToFloat(int16_t s) { return s / 32768.0f; }

// FloatToPcm16 of every sample. Four at a time where none is a NaN: scaled,
// clamped to the 16-bit range, then rounded in the current mode as nearbyint
// rounds (the clamped values convert exactly, and clamping before rounding
// gives what rounding before clamping gives at these bounds).
inline void AppendPcm16(const float* in, size_t count, std::vector<int16_t>& out)
{
    const size_t start = out.size();
    out.resize(start + count);
    int16_t* o = out.data() + start;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(32768.0f), high = _mm_set1_ps(32767.0f), low = _mm_set1_ps(-32768.0f);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_loadu_ps(in + i), b = _mm_loadu_ps(in + i + 4);
        if (_mm_movemask_ps(_mm_or_ps(_mm_cmpunord_ps(a, a), _mm_cmpunord_ps(b, b))) != 0) {
            for (size_t j = i; j < i + 8; ++j) o[j] = FloatToPcm16(in[j]);
            continue;
        }
        const __m128 sa = _mm_min_ps(_mm_max_ps(_mm_mul_ps(a, scale), low), high);
        const __m128 sb = _mm_min_ps(_mm_max_ps(_mm_mul_ps(b, scale), low), high);
        const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(sa), _mm_cvtps_epi32(sb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), packed);
    }
#endif
    for (; i < count; ++i) o[i] = FloatToPcm16(in[i]);
}

}  // namespace qarcli
