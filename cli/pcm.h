// Sample format conversions between the tool's float pipeline and the codec's 16-bit PCM.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarcli {

// Float samples use libsndfile's scale (full scale 32768), so 16-bit input survives unchanged.
inline int16_t FloatToPcm16(float x)
{
    float scaled = std::nearbyint(x * 32768.0f);
    if (scaled > 32767.0f) return 32767;
    if (scaled < -32768.0f) return -32768;
    return static_cast<int16_t>(scaled);
}

inline float Pcm16ToFloat(int16_t s) { return s / 32768.0f; }

inline void AppendPcm16(const float* in, size_t count, std::vector<int16_t>& out)
{
    out.reserve(out.size() + count);
    for (size_t i = 0; i < count; ++i) out.push_back(FloatToPcm16(in[i]));
}

}  // namespace qarcli
