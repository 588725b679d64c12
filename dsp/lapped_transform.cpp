#include "dsp/lapped_transform.h"

#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "api/heap.h"
#include "dsp/fft.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// G = 1: together with the sine slopes the lapped transform is orthonormal, so
// coefficient energy equals signal energy and the inverse is the transpose.
constexpr double kTransformGain = 1.0;
// kappa_i of the inverse gain sqrt(kappa_i / a): the transpose of the forward
// transform, whose gain is 2 G / sqrt(2 a) = sqrt(2 / a).
constexpr float kInverseGainConstant = 2.0f;
constexpr int32_t kGroupFloats = 6144;
constexpr int32_t kArrayFloats = 1024;
constexpr uint32_t kForwardScratchBytes = 8200;

enum SlopeKind { kLongSlope, kShortSlope, kMediumSlope };

struct ShapeRow {
    SlopeKind block, rising, falling;  // block: which length a the shape has
};

// The nine window shapes, indexed by FrameType. Neighbouring blocks always
// meet with the same slope, which is what makes their aliasing cancel.
constexpr ShapeRow kShapes[9] = {
    {kLongSlope, kLongSlope, kLongSlope},        // 0 long block
    {kLongSlope, kLongSlope, kShortSlope},       // 1 long block before short blocks
    {kShortSlope, kShortSlope, kShortSlope},     // 2 short block
    {kLongSlope, kShortSlope, kLongSlope},       // 3 long block after short blocks
    {kMediumSlope, kShortSlope, kMediumSlope},   // 4 first medium block after short blocks
    {kLongSlope, kMediumSlope, kLongSlope},      // 5 long block after medium blocks
    {kLongSlope, kLongSlope, kMediumSlope},      // 6 long block before medium blocks
    {kMediumSlope, kMediumSlope, kShortSlope},   // 7 last medium block before short blocks
    {kMediumSlope, kMediumSlope, kMediumSlope},  // 8 medium block
};

int32_t BlockLengthOf(SlopeKind kind, const BlockWindows *w) {
    return kind == kLongSlope ? w->longLength : kind == kShortSlope ? w->shortLength : w->mediumLength;
}
// The short slope spans half a short block.
int32_t SlopeLengthOf(SlopeKind kind, const BlockWindows *w) {
    return kind == kShortSlope ? w->shortLength / 2 : BlockLengthOf(kind, w);
}
const float *SlopeOf(SlopeKind kind, const BlockWindows *w) {
    return kind == kLongSlope ? w->longWindow : kind == kShortSlope ? w->shortWindow : w->mediumWindow;
}

void FillSlope(float *slope, int32_t entries, int32_t slopeLength) {
    for (int32_t j = 0; j < entries; ++j)
        slope[j] = static_cast<float>(std::sin(kPi * (j + 0.5) / (2.0 * slopeLength)));
}

void FillTransformGroup(float *group, int32_t a) {
    if (a < 2) return;
    float *p0 = group, *p1 = group + kArrayFloats, *p2 = group + 2 * kArrayFloats;
    float *p3 = group + 3 * kArrayFloats, *p4 = group + 4 * kArrayFloats, *p5 = group + 5 * kArrayFloats;
    const double gain = static_cast<float>(kTransformGain / std::sqrt(2.0 * a));
    const double quarterStep = static_cast<float>(kPi / (4.0 * a));
    const double step = static_cast<float>(kPi / a);
    const double fullStep = static_cast<float>(2.0 * kPi / a);
    for (int32_t i = 0; i < a / 2; ++i) {
        p0[i] = static_cast<float>(gain * std::cos((2 * i + 1) * quarterStep));
        p1[i] = static_cast<float>(gain * std::sin((2 * i + 1) * quarterStep));
        p2[i] = static_cast<float>(std::cos((2 * i + 1) * step));
        p3[i] = static_cast<float>(-std::sin((2 * i + 1) * step));
        p4[i] = static_cast<float>(std::cos(i * fullStep));
        p5[i] = static_cast<float>(-std::sin(i * fullStep));
    }
}

}  // namespace

void BuildBlockWindows(BlockWindows *windows, int32_t longLength, int32_t mediumLength, int32_t shortLength) {
    windows->longLength = longLength;
    windows->mediumLength = mediumLength;
    windows->shortLength = shortLength;
    FillSlope(windows->longWindow, longLength, longLength);
    FillSlope(windows->mediumWindow, mediumLength, mediumLength);
    FillSlope(windows->shortWindow, shortLength, shortLength / 2);
}

WindowShape ShapeOfFrameType(int32_t frameType, const BlockWindows *windows) {
    const ShapeRow &row = kShapes[frameType >= 0 && frameType <= 8 ? frameType : 0];
    WindowShape shape;
    shape.blockLength = BlockLengthOf(row.block, windows);
    shape.risingLength = SlopeLengthOf(row.rising, windows);
    shape.fallingLength = SlopeLengthOf(row.falling, windows);
    shape.rising = SlopeOf(row.rising, windows);
    shape.falling = SlopeOf(row.falling, windows);
    return shape;
}

void ApplyBlockWindow(const float *firstHalf, const float *secondHalf, float *out, int32_t windowShape,
                      const BlockWindows *windows) {
    const WindowShape s = ShapeOfFrameType(windowShape, windows);
    const int32_t a = s.blockLength, h = a / 2, b = s.risingLength, c = s.fallingLength;
    const int32_t riseStart = h - b / 2, fallStart = h - c / 2;
    for (int32_t i = 0; i < riseStart; ++i) out[i] = 0.0f;
    for (int32_t j = 0; j < b; ++j) out[riseStart + j] = firstHalf[riseStart + j] * s.rising[j];
    for (int32_t i = riseStart + b; i < a; ++i) out[i] = firstHalf[i];
    float *second = out + a;
    for (int32_t i = 0; i < fallStart; ++i) second[i] = secondHalf[i];
    for (int32_t j = 0; j < c; ++j) second[fallStart + j] = secondHalf[fallStart + j] * s.falling[c - 1 - j];
    for (int32_t i = fallStart + c; i < a; ++i) second[i] = 0.0f;
}

int BuildTransformTables(TransformSet *out, int32_t longLength, int32_t longLog2, int32_t mediumLength,
                         int32_t mediumLog2, int32_t shortLength, int32_t shortLog2) {
    out->tables = static_cast<float *>(AllocateZeroed(sizeof(float) * kTransformTableFloats));
    if (!out->tables) return 1;
    const int32_t lengths[3] = {longLength, mediumLength, shortLength};
    const int32_t logs[3] = {longLog2, mediumLog2, shortLog2};
    out->fftFlags = 0;
    for (int32_t g = 0; g < 3; ++g) {
        out->length[g] = lengths[g];
        out->log2Length[g] = logs[g];
        FillTransformGroup(out->tables + g * kGroupFloats, lengths[g]);
    }
    return 0;
}

void ReleaseTransformTables(TransformSet *set) { ReleaseField(&set->tables); }

namespace {

// Vector false leaves out the four-lane paths: the plain transform, the one a
// build without SSE2 runs and the one the vector paths must match bit for bit.
template <bool Vector>
void ForwardMdctWith(ScratchArena *arena, const float *block, float *out, int32_t blockKind, const TransformSet *set) {
    const int32_t kind = blockKind >= 0 && blockKind <= 2 ? blockKind : 0;
    const int32_t a = set->length[kind];
    const float *group = set->tables + kind * kGroupFloats;
    const float *p0 = group, *p1 = group + kArrayFloats, *p2 = group + 2 * kArrayFloats;
    const float *p3 = group + 3 * kArrayFloats, *p4 = group + 4 * kArrayFloats, *p5 = group + 5 * kArrayFloats;
    float *z = reinterpret_cast<float *>(arena->top);
    PushScratch(arena, kForwardScratchBytes);
    const float *x = block;
    const int32_t eighth = a / 8, threeEighths = 3 * a / 8, half = a / 2, threeHalves = 3 * a / 2;
    // Fold the 2a samples to a values (read once each) and pre-twiddle them.
    auto twiddle = [&](int32_t j, float re, float im) {
        z[2 * j] = p4[j] * re - p5[j] * im;
        z[2 * j + 1] = -(p5[j] * re + p4[j] * im);
    };
    int32_t j = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Four j at a time: the rising reads x[f + 4 j] and x[f + 2 + 4 j], the
    // falling ones x[e - 1 - 4 j] and x[e - 3 - 4 j], gathered by transposing
    // 16 consecutive samples; then the same operations lane by lane.
    const __m128 flip = _mm_set1_ps(-0.0f);
    auto rising = [x](int32_t f, int32_t j, __m128 &at0, __m128 &at2) {
        __m128 r0 = _mm_loadu_ps(x + f + 4 * j), r1 = _mm_loadu_ps(x + f + 4 * j + 4);
        __m128 r2 = _mm_loadu_ps(x + f + 4 * j + 8), r3 = _mm_loadu_ps(x + f + 4 * j + 12);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        at0 = r0;
        at2 = r2;
    };
    auto falling = [x](int32_t e, int32_t j, __m128 &at1, __m128 &at3) {
        const float *b = x + e - 4 * j - 16;  // lane t reads chunk 3 - t
        __m128 r0 = _mm_loadu_ps(b), r1 = _mm_loadu_ps(b + 4), r2 = _mm_loadu_ps(b + 8), r3 = _mm_loadu_ps(b + 12);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        at1 = _mm_shuffle_ps(r3, r3, _MM_SHUFFLE(0, 1, 2, 3));  // x[e - 1 - 4 j]
        at3 = _mm_shuffle_ps(r1, r1, _MM_SHUFFLE(0, 1, 2, 3));  // x[e - 3 - 4 j]
    };
    auto twiddle4 = [&](int32_t j, __m128 re, __m128 im) {
        const __m128 c = _mm_loadu_ps(p4 + j), s = _mm_loadu_ps(p5 + j);
        const __m128 zr = _mm_sub_ps(_mm_mul_ps(c, re), _mm_mul_ps(s, im));
        const __m128 zi = _mm_xor_ps(_mm_add_ps(_mm_mul_ps(s, re), _mm_mul_ps(c, im)), flip);
        _mm_storeu_ps(z + 2 * j, _mm_unpacklo_ps(zr, zi));
        _mm_storeu_ps(z + 2 * j + 4, _mm_unpackhi_ps(zr, zi));
    };
    for (; Vector && j + 4 <= eighth; j += 4) {
        __m128 f0, f2, e1, e3;
        rising(threeHalves, j, f0, f2);
        falling(threeHalves, j, e1, e3);
        twiddle4(j, _mm_xor_ps(_mm_add_ps(e1, f0), flip), _mm_xor_ps(_mm_add_ps(f2, e3), flip));
    }
#endif
    for (; j < eighth; ++j)
        twiddle(j, -(x[threeHalves - 1 - 4 * j] + x[threeHalves + 4 * j]),
                -(x[threeHalves + 2 + 4 * j] + x[threeHalves - 3 - 4 * j]));
#if defined(__SSE2__) && defined(__x86_64__)
    for (; Vector && j + 4 <= threeEighths; j += 4) {
        __m128 f0, f2, e1, e3;
        rising(-half, j, f0, f2);
        falling(threeHalves, j, e1, e3);
        twiddle4(j, _mm_sub_ps(f0, e1), _mm_sub_ps(f2, e3));
    }
#endif
    for (; j < threeEighths; ++j)
        twiddle(j, x[4 * j - half] - x[threeHalves - 1 - 4 * j], x[4 * j - half + 2] - x[threeHalves - 3 - 4 * j]);
#if defined(__SSE2__) && defined(__x86_64__)
    for (; Vector && j + 4 <= half; j += 4) {
        __m128 f0, f2, e1, e3;
        rising(-half, j, f0, f2);
        falling(7 * half, j, e1, e3);
        twiddle4(j, _mm_add_ps(f0, e1), _mm_add_ps(f2, e3));
    }
#endif
    for (; j < half; ++j)
        twiddle(j, x[4 * j - half] + x[7 * half - 1 - 4 * j], x[4 * j - half + 2] + x[7 * half - 3 - 4 * j]);
    RunComplexFft(z, set->log2Length[kind] - 1, FftNoScale | set->fftFlags);
    int32_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Four outputs at each end at once: bins i .. i + 3 with their mirrors, lane by lane the scalar steps.
    const __m128 negate = _mm_set1_ps(-0.0f);
    auto reversed = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
    for (; Vector && i + 4 <= half; i += 4) {
        const __m128 a0 = _mm_loadu_ps(z + 2 * i), a1 = _mm_loadu_ps(z + 2 * i + 4);
        const __m128 b0 = _mm_loadu_ps(z + 2 * (half - 4 - i)), b1 = _mm_loadu_ps(z + 2 * (half - 4 - i) + 4);
        const __m128 ur = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)), ui = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 vr = reversed(_mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128 vi = reversed(_mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 p = _mm_sub_ps(vr, ur), q = _mm_xor_ps(_mm_add_ps(ui, vi), negate);
        const __m128 r = _mm_add_ps(ur, vr), d = _mm_sub_ps(vi, ui);
        const __m128 c0 = _mm_loadu_ps(p0 + i), c1 = _mm_loadu_ps(p1 + i);
        const __m128 c2 = _mm_loadu_ps(p2 + i), c3 = _mm_loadu_ps(p3 + i);
        const __m128 uu = _mm_add_ps(_mm_sub_ps(r, _mm_mul_ps(c3, p)), _mm_mul_ps(c2, q));
        const __m128 ww = _mm_add_ps(_mm_add_ps(d, _mm_mul_ps(c2, p)), _mm_mul_ps(c3, q));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(c0, uu), _mm_mul_ps(c1, ww)));
        _mm_storeu_ps(out + a - 4 - i, reversed(_mm_sub_ps(_mm_mul_ps(c1, uu), _mm_mul_ps(c0, ww))));
    }
#endif
    for (; i < half; ++i) {
        const float *u = z + 2 * i, *v = z + 2 * (half - 1 - i);
        const float p = v[0] - u[0], q = -(u[1] + v[1]), r = u[0] + v[0], d = v[1] - u[1];
        const float uu = r - p3[i] * p + p2[i] * q;
        const float ww = d + p2[i] * p + p3[i] * q;
        out[i] = p0[i] * uu + p1[i] * ww;
        out[a - 1 - i] = p1[i] * uu - p0[i] * ww;
    }
    PopScratch(arena, kForwardScratchBytes);
}

}  // namespace

void ForwardMdct(ScratchArena *arena, const float *block, float *out, int32_t blockKind, const TransformSet *set) {
    ForwardMdctWith<true>(arena, block, out, blockKind, set);
}

void ForwardMdctPlain(ScratchArena *arena, const float *block, float *out, int32_t blockKind,
                      const TransformSet *set) {
    ForwardMdctWith<false>(arena, block, out, blockKind, set);
}

namespace {

template <bool Vector>
void InverseMdctWith(ScratchArena *arena, const float *coefficients, float *out, int32_t a, int32_t log2a,
                     int32_t step, const float *frequencyCosineTable) {
    // The transpose is an unfolding of a DCT-IV of the coefficients, and the
    // DCT-IV runs on a/2 complex points: u[2k] = Re V_k, u[a-1-2k] = -Im V_k with
    // V_k = e^(-i pi (4k+1) / (4a)) sum_n (X[2n] + i X[a-1-2n]) e^(-i pi n / a) e^(-2 pi i n k / (a/2)).
    // The FFT runs with exponent +1 on the conjugated values, which conjugates its result.
    const int32_t half = a / 2;
    const float *table = frequencyCosineTable;
    // cos(j pi / (4a)) and sin(j pi / (4a)) for 0 <= j < 2a, from the long block's table.
    auto cosine = [table, step](int32_t j) { return table[j * step]; };
    auto sine = [table, step, a](int32_t j) { return j == 0 ? 0.0f : table[(2 * a - j) * step]; };
    float *z = PushScratchArray<float>(arena, static_cast<uint32_t>(a));
    int32_t n = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Four n at a time, lane by lane the scalar steps; the table entries are
    // gathered one by one since they lie 4 step apart.
    auto gather = [](float e0, float e1, float e2, float e3) { return _mm_setr_ps(e0, e1, e2, e3); };
    for (; Vector && n + 4 <= half; n += 4) {
        const __m128 x0 = _mm_loadu_ps(coefficients + 2 * n), x1 = _mm_loadu_ps(coefficients + 2 * n + 4);
        const __m128 y0 = _mm_loadu_ps(coefficients + a - 8 - 2 * n), y1 = _mm_loadu_ps(coefficients + a - 4 - 2 * n);
        const __m128 p = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
        // Lane t takes coefficients[a - 1 - 2 (n + t)].
        const __m128 q = _mm_shuffle_ps(y1, y0, _MM_SHUFFLE(1, 3, 1, 3));
        const __m128 c = gather(cosine(4 * n), cosine(4 * n + 4), cosine(4 * n + 8), cosine(4 * n + 12));
        const __m128 s = gather(sine(4 * n), sine(4 * n + 4), sine(4 * n + 8), sine(4 * n + 12));
        const __m128 re = _mm_add_ps(_mm_mul_ps(p, c), _mm_mul_ps(q, s));
        const __m128 im = _mm_sub_ps(_mm_mul_ps(p, s), _mm_mul_ps(q, c));
        _mm_storeu_ps(z + 2 * n, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(z + 2 * n + 4, _mm_unpackhi_ps(re, im));
    }
#endif
    for (; n < half; ++n) {
        const float p = coefficients[2 * n], q = coefficients[a - 1 - 2 * n];
        const float c = cosine(4 * n), s = sine(4 * n);
        z[2 * n] = p * c + q * s;
        z[2 * n + 1] = p * s - q * c;
    }
    RunComplexFft(z, log2a - 1, FftNoScale);
    const float gain = std::sqrt(kInverseGainConstant / static_cast<float>(a));
    // y = (u2, -reverse(u2), -reverse(u1), -u1) for u = (u1, u2) in halves of a/2.
    auto emit = [out, a, half](int32_t i, float y) {
        if (i < half) {
            out[a + half + i] = -y;
            out[a + half - 1 - i] = -y;
        } else {
            out[i - half] = y;
            out[a - 1 - (i - half)] = -y;
        }
    };
    int32_t k = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Bins k .. k + 3 together with their mirrors half - 4 - k .. half - 1 - k:
    // between them they fill whole runs of eight outputs in each quarter.
    const __m128 g = _mm_set1_ps(gain), negate = _mm_set1_ps(-0.0f);
    auto reversed = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
    auto rotate = [&](int32_t b, __m128 &even, __m128 &odd) {
        const __m128 z0 = _mm_loadu_ps(z + 2 * b), z1 = _mm_loadu_ps(z + 2 * b + 4);
        const __m128 gr = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 gi = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 c = gather(cosine(4 * b + 1), cosine(4 * b + 5), cosine(4 * b + 9), cosine(4 * b + 13));
        const __m128 s = gather(sine(4 * b + 1), sine(4 * b + 5), sine(4 * b + 9), sine(4 * b + 13));
        even = _mm_mul_ps(g, _mm_sub_ps(_mm_mul_ps(gr, c), _mm_mul_ps(gi, s)));
        odd = _mm_mul_ps(g, _mm_add_ps(_mm_mul_ps(gr, s), _mm_mul_ps(gi, c)));
    };
    const int32_t quarter = a / 4;
    for (; Vector && k + 4 <= quarter; k += 4) {
        __m128 e, o, em, om;  // em, om: the mirrors, in ascending order
        rotate(k, e, o);
        rotate(half - 4 - k, em, om);
        const __m128 ne = _mm_xor_ps(e, negate), no = _mm_xor_ps(o, negate);
        const __m128 nem = _mm_xor_ps(em, negate), nom = _mm_xor_ps(om, negate);
        const __m128 nomByK = reversed(nom), nemByK = reversed(nem), neRev = reversed(ne);
        _mm_storeu_ps(out + a + half + 2 * k, _mm_unpacklo_ps(ne, nomByK));
        _mm_storeu_ps(out + a + half + 2 * k + 4, _mm_unpackhi_ps(ne, nomByK));
        _mm_storeu_ps(out + a + half - 8 - 2 * k, _mm_unpacklo_ps(nom, neRev));
        _mm_storeu_ps(out + a + half - 4 - 2 * k, _mm_unpackhi_ps(nom, neRev));
        _mm_storeu_ps(out + half + 2 * k, _mm_unpacklo_ps(no, nemByK));
        _mm_storeu_ps(out + half + 2 * k + 4, _mm_unpackhi_ps(no, nemByK));
        const __m128 oRev = reversed(o);
        _mm_storeu_ps(out + half - 8 - 2 * k, _mm_unpacklo_ps(em, oRev));
        _mm_storeu_ps(out + half - 4 - 2 * k, _mm_unpackhi_ps(em, oRev));
    }
#endif
    // What the paired runs left: bins k .. half - 1 - k.
    for (const int32_t last = half - k; k < last; ++k) {
        const float gr = z[2 * k], gi = z[2 * k + 1];
        const float c = cosine(4 * k + 1), s = sine(4 * k + 1);
        emit(2 * k, gain * (gr * c - gi * s));
        emit(a - 1 - 2 * k, gain * (gr * s + gi * c));
    }
    PopScratchArray<float>(arena, static_cast<uint32_t>(a));
}

}  // namespace

void InverseMdct(ScratchArena *arena, const float *coefficients, float *out, int32_t a, int32_t log2a, int32_t step,
                 const float *frequencyCosineTable) {
    InverseMdctWith<true>(arena, coefficients, out, a, log2a, step, frequencyCosineTable);
}

void InverseMdctPlain(ScratchArena *arena, const float *coefficients, float *out, int32_t a, int32_t log2a,
                      int32_t step, const float *frequencyCosineTable) {
    InverseMdctWith<false>(arena, coefficients, out, a, log2a, step, frequencyCosineTable);
}

void BuildFrequencyCosineTable(float *table, int32_t longLength) {
    for (int32_t i = 0; i < 2 * longLength; ++i) table[i] = static_cast<float>(std::cos(i * kPi / (4.0 * longLength)));
}
