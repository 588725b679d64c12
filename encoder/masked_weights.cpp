#include "encoder/masked_weights.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QAR_CROSS_FACTORS_SSE2 1
#endif

#include "dsp/batch_math.h"
#include "encoder/coefficient_weights.h"
#include "encoder/tuned_rate_classes.h"

namespace {

constexpr float kPowerFloor = 1e-30f;
// Gain offset, as for the reference weights: a silent channel keeps weights above zero.
constexpr float kGainOffset = 1.0f / 1024.0f;
// Share of the masked weights in the log-domain blend with the reference
// weights. Training files, mean change against the reference at 16 kHz, 44.1
// kHz mono and stereo: 0.25 lowers NMR by 0.5 to 0.8 dB with PEAQ unchanged;
// 0.4 lowers it further but costs PEAQ 0.04 and PESQ 0.09; the masked weights
// alone (share 1) leave the band-wide noise of the codebook rows unchecked
// where the envelope stands above the signal and lose 1.4 PESQ.
constexpr float kMaskedShare = 0.25f;
// The reference part's exponent beyond 1 - share: a little steeper than the
// reference, which speech prefers and music tolerates (training files at 8, 16
// and 44.1 kHz against 0.1: PESQ +0.03 and none below the reference, PEAQ
// -0.01, NMR still lower than the reference's everywhere) (0.2).
constexpr float kReferenceSteepening = 0.2f;
// Music-like frames (no speech share) at 44.1 kHz mono below 40 kbit/s take
// half of it: there the steeper reference shaping leaves too much noise where
// the masked weights would put less (validation music PEAQ -2.324 -> -2.292,
// ViSQOL +0.006, NMR 0.04 dB lower; eight training excerpts PEAQ +0.012, NMR
// 0.07 dB lower; speech PESQ -0.003, the dialogue with few pauses -0.016). In
// every frame: speech PESQ -0.007; 0: music +0.040, speech -0.011 (the dialogue
// -0.053); at 40 and 48 kbit/s mono and 22.05 kHz stereo lower steepening gained
// no music PEAQ (within 0.005).
constexpr float kMusicSteepeningLowRateWide = 0.1f;
// Demand (perceptual entropy over residual bits) below which a frame keeps the
// reference weights and above which it takes the full blend. Quiet pads and
// the high rates stay below 0.5 (there the blend cost PEAQ up to 0.7: with
// bits to spare the reference's shaping sounds better); speech and music at
// 16 kHz and at 32 kbit/s reach 0.7 to 1.4, where the blend pays.
constexpr float kAmpleDemand = 0.5f;
// A partner's target moves by at most this many of its own residual units per
// unit of error: a quiet side cannot cancel much of a loud mid's error without
// losing its own.
constexpr float kLargestCross = 2.0f;
constexpr float kScarceDemand = 0.9f;
// Stereo at 44.1 kHz from 40 kbit/s a channel up the blend starts later: there
// PEAQ prefers the reference's shaping even at the demand where mono gains
// (training files, music PEAQ against the reference at 80 and 96 kbit/s: -0.038
// and -0.056 with 0.5 / 0.9, -0.011 and -0.006 with 0.9 / 1.3; one validation
// file, the vocals with band, lost 0.37 at 96 kbit/s).
constexpr float kAmpleDemandHighStereo = 0.9f;
constexpr float kScarceDemandHighStereo = 1.3f;
// A band whose quieter channel lies this far below the louder (energy ratio,
// -50 dB) counts as hard-panned, and the cross term stays out of it: a 1 kHz
// tone in one channel leaked -21 dB into the silent one with the cross term,
// -35 dB without (as the reference); -40 dB (1e-4) already takes the cross
// term from speech over a quieter chord, which loses 0.1 to 0.2 dB NMR there.
constexpr float kQuietChannelRatio = 1e-5f;
// The side's weight moves by at most this factor (18 dB) against the mid's
// (SideBalance): a larger amplitude ratio only arises where one of the pair is
// all but silent, and there its weight is negligible either way (limits of 4
// and 32 measured the same).
constexpr float kLargestSideBalance = 8.0f;
// Share of the missing amplitude ratio the side's weight takes on (SideBalance).
// The whole ratio gained the validation music at 44.1 kHz stereo as much but
// the training music less (PEAQ +0.005 to +0.01 against +0.01 to +0.015 with
// one half) and cost 0.12 dB NMR on a voice with a copy 9 dB down in the other
// channel: there the cross term moves the side's target and a lighter side
// follows it less well.
constexpr float kSideBalanceShare = 0.5f;
// Stereo at 44.1 kHz from 40 kbit/s a channel: the long blocks' weights follow
// the band levels with 0.8 of the reference's exponent. Where a band level is
// carried by a strong partial or a bass note, its full exponent leaves the
// weaker partials and the valleys beside it little weight, and the band-wide
// codebook rows put their noise there. Validation music PEAQ at 80 / 96
// kbit/s: +0.060 / +0.004 (PEAQ's noise loudness and noise-to-mask figures
// fall with it), speech PESQ +0.008 / +0.005, the project's NMR within 0.015
// dB; 0.7: less; the envelope's exponent scaled as well cost speech PESQ 0.016
// at 80. At 64 kbit/s (PEAQ +0.027) a voice with a spectral valley lost more
// than 0.1 dB NMR; mono at 44.1 kHz gained PEAQ 0.010 to 0.017 only.
constexpr float kStereoLevelScale = 0.8f;
constexpr float kBalanceFloor = 1e-20f;
constexpr float kBalanceCeiling = 1e20f;

// The allowed noise of one block of every channel (`channels` blocks of a
// values, `stride` apart): for one channel its own; for stereo (mid and side)
// that of left and right together, since an error of mid or side lands in
// both: e_L = e_M + e_S and e_R = e_M - e_S, so either costs 1/T_L + 1/T_R.
// balance (stereo, may be null): (T_R - T_L) / (T_R + T_L) per coefficient.
float AllowedNoiseOfBlock(const MaskingBands *bands, const float *spectrum, int32_t stride, int32_t channels,
                          float *allowed, float *scratch, float *balance, int32_t wideKernels) {
    const int32_t a = bands->blockLength;
    if (channels == 1) return ComputeAllowedNoise(bands, spectrum, allowed, scratch, wideKernels);
    float *left = scratch + 2 * a, *right = scratch + 3 * a, *rightAllowed = scratch + 4 * a;
    for (int32_t k = 0; k < a; ++k) {
        left[k] = spectrum[k] + spectrum[stride + k];
        right[k] = spectrum[k] - spectrum[stride + k];
    }
    float pair[2];
    ComputeAllowedNoisePair(bands, left, right, allowed, rightAllowed, scratch, pair, wideKernels);
    float bits = pair[0];
    bits += pair[1];
    for (int32_t k = 0; k < a; ++k) {
        const float t = allowed[k] * rightAllowed[k] / (allowed[k] + rightAllowed[k]);
        if (balance) balance[k] = (rightAllowed[k] - allowed[k]) / (rightAllowed[k] + allowed[k]);
        allowed[k] = t;
        allowed[stride + k] = t;
    }
    // Where one channel is all but silent, mid and side carry the same signal (up
    // to sign): the same search on the same targets picks the same rows, and
    // their errors cancel in the quiet channel. A partner's moved target breaks
    // that and puts the loud channel's noise into the quiet one, so there the
    // balance is zero and the cross term stays out.
    if (balance) {
        int32_t first = 0;
        for (int32_t b = 0; b < bands->bandCount; ++b) {
            const int32_t end = bands->bandEnd[b];
            double eL = 0.0, eR = 0.0;
            for (int32_t k = first; k < end; ++k) {
                eL += double(left[k]) * left[k];
                eR += double(right[k]) * right[k];
            }
            const double lo = eL < eR ? eL : eR, hi = eL < eR ? eR : eL;
            if (lo <= kQuietChannelRatio * hi)
                for (int32_t k = first; k < end; ++k) balance[k] = 0.0f;
            first = end;
        }
    }
    return bits;
}

// allowed[k] <- ln(amplitude^2 / allowed[k]) with amplitude = envelope[k] levels[k] gain:
// the log of the squared weight that would make the error count as its ratio to the mask.
void MaskedLogWeights(const float *envelope, const float *levels, float *allowed, float gain, int32_t count,
                      int32_t wideKernels) {
    for (int32_t k = 0; k < count; ++k) {
        const float amplitude = envelope[k] * levels[k] * gain;
        const float x = amplitude * amplitude / allowed[k];
        allowed[k] = x > kPowerFloor ? x : kPowerFloor;
    }
    LogOfEach(count, allowed, allowed, wideKernels);
}

// The frame's demand: its perceptual entropy over the residual's bits.
float Demand(float entropyBits, int32_t residualBits) {
    return entropyBits / static_cast<float>(residualBits > 1 ? residualBits : 1);
}

float LevelScale(const VariantConfig &c) { return HighRateStereo(c) ? kStereoLevelScale : 1.0f; }

// How far the frame moves towards the masked weights: not at all while its
// perceptual entropy stays within the residual's bits, fully once it needs
// about as many as there are.
float MaskedShare(float entropyBits, int32_t residualBits, const VariantConfig &c) {
    const bool highStereo = HighRateStereo(c);
    const float ample = highStereo ? kAmpleDemandHighStereo : kAmpleDemand;
    const float scarce = highStereo ? kScarceDemandHighStereo : kScarceDemand;
    const float demand = Demand(entropyBits, residualBits);
    float t = (demand - ample) / (scarce - ample);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t;
}

// The reference part's steepening for this frame.
float ReferenceSteepening(const EncoderState *state) {
    return LowRateWideMono(state->config) && !(state->pauseTracker.speechShare > 0.0f) ? kMusicSteepeningLowRateWide
                                                                                      : kReferenceSteepening;
}

// logWeights[k] <- e^((1 - share + steepening) logWeights[k] + share / 2 * masked[k]):
// the reference weights, as logarithms, moved towards the masked ones by `share`.
void MixLogWeights(float *logWeights, const float *masked, int32_t count, float amount, float steepening,
                   int32_t wideKernels) {
    const float share = amount * kMaskedShare;
    const float half = 0.5f * share, keep = 1.0f - share + amount * steepening;
    for (int32_t k = 0; k < count; ++k) logWeights[k] = keep * logWeights[k] + half * masked[k];
    ExpOfEach(count, logWeights, logWeights, wideKernels);
}

// weights[k] <- weights[k]^(1 - share + steepening) * e^(share / 2 * masked[k]).
void BlendWeights(float *weights, const float *masked, int32_t count, float amount, float steepening,
                  int32_t wideKernels) {
    if (amount <= 0.0f) return;
    for (int32_t k = 0; k < count; ++k) weights[k] = weights[k] > kPowerFloor ? weights[k] : kPowerFloor;
    LogOfEach(count, weights, weights, wideKernels);
    MixLogWeights(weights, masked, count, amount, steepening, wideKernels);
}

// BlendWeights for weights given as their logarithms: the same blend without
// leaving the log domain in between (the floor as ln kPowerFloor).
void BlendLogWeights(float *logWeights, const float *masked, int32_t count, float amount, float steepening,
                     int32_t wideKernels) {
    const float logFloor = std::log(kPowerFloor);
    for (int32_t k = 0; k < count; ++k) logWeights[k] = logWeights[k] > logFloor ? logWeights[k] : logFloor;
    MixLogWeights(logWeights, masked, count, amount, steepening, wideKernels);
}

#if defined(QAR_CROSS_FACTORS_SSE2)
// x limited to [-limit, limit], a NaN kept, as the plain form's comparisons leave it.
inline __m128 LimitCross(__m128 x, __m128 limit, __m128 negativeLimit) {
    const __m128 above = _mm_cmpgt_ps(x, limit), below = _mm_cmplt_ps(x, negativeLimit);
    const __m128 low = _mm_or_ps(_mm_and_ps(below, negativeLimit), _mm_andnot_ps(below, x));
    return _mm_or_ps(_mm_and_ps(above, limit), _mm_andnot_ps(above, low));
}
#endif

// cross->factor holds the balance of each coefficient; turns it into the
// factors of both channels' positions: rho A_M / A_S for mid, rho A_S / A_M
// for side. Amplitudes from W3 (K_w / envelope), the levels and the gains,
// before the weights replace W3.
void StereoCrossFactors(StereoCross *cross, const float *weights, const float *levels, const float *gains,
                        int32_t L) {
    const float midGain = kGainOffset + gains[0], sideGain = kGainOffset + gains[1];
    int32_t k = 0;
#if defined(QAR_CROSS_FACTORS_SSE2)
    // Four at a time without a branch: both quotients are formed everywhere and
    // kept only where both amplitudes are positive, as the plain form's choice
    // (a branch with a division on either side, which the compiler leaves unvectorised).
    {
        const __m128 mg = _mm_set1_ps(midGain), sg = _mm_set1_ps(sideGain), zero = _mm_setzero_ps();
        const __m128 limit = _mm_set1_ps(kLargestCross), negativeLimit = _mm_set1_ps(-kLargestCross);
        for (; k + 4 <= L; k += 4) {
            const __m128 mid = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(weights + k), _mm_loadu_ps(levels + k)), mg);
            const __m128 side =
                _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(weights + L + k), _mm_loadu_ps(levels + L + k)), sg);
            const __m128 balance = _mm_loadu_ps(cross->factor + k);
            const __m128 both = _mm_and_ps(_mm_cmpgt_ps(mid, zero), _mm_cmpgt_ps(side, zero));
            const __m128 toSide = _mm_and_ps(both, _mm_div_ps(_mm_mul_ps(balance, mid), side));
            const __m128 toMid = _mm_and_ps(both, _mm_div_ps(_mm_mul_ps(balance, side), mid));
            _mm_storeu_ps(cross->factor + k, LimitCross(toSide, limit, negativeLimit));
            _mm_storeu_ps(cross->factor + L + k, LimitCross(toMid, limit, negativeLimit));
        }
    }
#endif
    for (; k < L; ++k) {
        const float mid = weights[k] * levels[k] * midGain;
        const float side = weights[L + k] * levels[L + k] * sideGain;
        const float balance = cross->factor[k];
        float toSide = mid > 0.0f && side > 0.0f ? balance * mid / side : 0.0f;
        float toMid = mid > 0.0f && side > 0.0f ? balance * side / mid : 0.0f;
        toSide = toSide > kLargestCross ? kLargestCross : (toSide < -kLargestCross ? -kLargestCross : toSide);
        toMid = toMid > kLargestCross ? kLargestCross : (toMid < -kLargestCross ? -kLargestCross : toMid);
        cross->factor[k] = toSide;
        cross->factor[L + k] = toMid;
    }
    cross->blockKind = 0;
}

// Mid and side errors land in the same two channels and are weighed against the
// same masks (AllowedNoiseOfBlock), so one unit of error of either should count by
// its amplitude in the spectrum, amplitude = envelope x level x gain. The
// reference weights raise the envelope and the level to powers below one, which
// leaves a side much quieter (or louder) than the mid in a band weighed too close
// to the mid: its noise is under-coded where the side carries the stereo image,
// over-coded where it is nearly empty. factor[first ..] <- per auditory band of
// one block (its `bands`), the geometric mean over the band of the part of
// A_S / A_M the exponents leave out, (envelope and level ratio)^(1 - exponent)
// times blockGainRatio, raised to kSideBalanceShare, at most
// kLargestSideBalance either way. By band, since
// the coefficient ratios also carry the two channels' independent envelope
// quantisation, which a factor per coefficient would pass on as weight noise:
// on a voice in one channel and the same voice 9 dB down in the other (mid and
// side of one shape) that cost 0.1 dB NMR. Bands where one channel is all but
// silent keep factor 1: there mid and side carry the same signal and the same
// weights keep their errors cancelling in the quiet channel (as for the cross
// term; a tone in one channel leaked 1 dB more into the silent one without).
// So do bands with an all but silent side (the same ratio, 50 dB): it has no
// image to carry, and a lighter weight there only stirred the mid's search (a
// mono pad coded in stereo lost 0.06 dB NMR).
// envelope: W3 (K_w / envelope), levels and spectrum: both channels L apart.
void SideBalance(const MaskingBands *bands, const float *envelope, const float *levels, const float *spectrum,
                 int32_t L, int32_t first, float envelopeKeep, float levelKeep, float blockGainRatio,
                 float *factor, int32_t wideKernels) {
    const float largest = std::log(kLargestSideBalance);
    const float gainTerm = std::log(blockGainRatio > kBalanceFloor ? blockGainRatio : kBalanceFloor);
    const int32_t blockEnd = bands->bandCount > 0 ? first + bands->bandEnd[bands->bandCount - 1] : first;
    // The envelope ratios' logarithms of the whole block in one batch, parked in
    // the factors (each band's are written only after its sums). The ratio of two
    // envelopes never nears either limit; they only keep the batch finite.
    for (int32_t k = first; k < blockEnd; ++k) {
        const float e = (envelope[L + k] + kBalanceFloor) / (envelope[k] + kBalanceFloor);
        factor[k] = e > kBalanceFloor ? (e < kBalanceCeiling ? e : kBalanceCeiling) : kBalanceFloor;
    }
    LogOfEach(blockEnd - first, factor + first, factor + first, wideKernels);
    int32_t start = first;
    // The levels hold one value per level band: their ratio's logarithm is
    // taken again only where either level changes.
    float midLevel = -1.0f, sideLevel = -1.0f, levelTerm = 0.0f;
    for (int32_t b = 0; b < bands->bandCount; ++b) {
        const int32_t end = first + bands->bandEnd[b];
        // The band's terms before its sums: a call inside the loop of the sums
        // would make every sum go through memory on each coefficient.
        for (int32_t k = start; k < end; ++k) {
            if (levels[k] != midLevel || levels[L + k] != sideLevel) {
                midLevel = levels[k];
                sideLevel = levels[L + k];
                levelTerm = levelKeep * std::log((sideLevel + kBalanceFloor) / (midLevel + kBalanceFloor));
            }
            factor[k] = envelopeKeep * factor[k] + levelTerm;
        }
        double sum = 0.0, eL = 0.0, eR = 0.0, eM = 0.0, eS = 0.0;
        for (int32_t k = start; k < end; ++k) {
            sum += factor[k];
            const double left = double(spectrum[k]) + spectrum[L + k], right = double(spectrum[k]) - spectrum[L + k];
            eL += left * left;
            eR += right * right;
            eM += double(spectrum[k]) * spectrum[k];
            eS += double(spectrum[L + k]) * spectrum[L + k];
        }
        const double lo = eL < eR ? eL : eR, hi = eL < eR ? eR : eL;
        const bool sideSilent = eS <= kQuietChannelRatio * eM;
        float x = kSideBalanceShare * (static_cast<float>(sum / (end > start ? end - start : 1)) + gainTerm);
        x = x > largest ? largest : (x < -largest ? -largest : x);
        const float f = lo <= kQuietChannelRatio * hi || sideSilent ? 1.0f : std::exp(x);
        for (int32_t k = start; k < end; ++k) factor[k] = f;
        start = end;
    }
}

}  // namespace

float ComputeMaskedLongWeights(ScratchArena *arena, float *weights, const float *levels, const float *gains,
                               const float *spectrum, const float *ratio, int32_t tonalFlag,
                               const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    float *masked = PushScratchArray<float>(arena, 2 * kMaskingMaxCoefficients);
    float *scratch = PushScratchArray<float>(arena, 5 * kMaskingMaxCoefficients);
    StereoCross *cross = state->stereoCross;
    float *balance = cross ? cross->factor : nullptr;
    const float bits = AllowedNoiseOfBlock(&state->masking.kind[0], spectrum, L, c.channelCount, masked, scratch,
                                           balance, state->wideKernels);
    if (cross) StereoCrossFactors(cross, weights, levels, gains, L);
    const float share = MaskedShare(bits, c.longResidualBits, c);
    const float levelScale = LevelScale(c), steepening = ReferenceSteepening(state);
    // The allowed noise is done with its scratch; the side's balance takes L of it
    // before the loop overwrites the mid's envelope.
    float *sideBalance = scratch;
    if (c.channelCount == 2) {
        float alpha, beta;
        LongWeightExponents(tonalFlag, &alpha, &beta, levelScale);
        SideBalance(&state->masking.kind[0], weights, levels, spectrum, L, 0, 1.0f - alpha, 1.0f - beta, 1.0f,
                    sideBalance, state->wideKernels);
    }
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *w = weights + ch * L;
        const float gain = kGainOffset + gains[ch];
        // Without a share the blend leaves the weights as they are and never reads
        // these (the test is the blend's own, a NaN share included).
        if (!(share <= 0.0f)) {
            MaskedLogWeights(w, levels + ch * L, masked + ch * L, gain, L, state->wideKernels);
            // Shaped and blended in the log domain: one exponential instead of an
            // exponential, a logarithm and another exponential.
            ShapeLongLogWeights(w, levels + ch * L, tonalFlag, std::log(gain), L, state->wideKernels, levelScale);
            BlendLogWeights(w, masked + ch * L, L, share, steepening, state->wideKernels);
        } else {
            ShapeLongWeights(w, levels + ch * L, tonalFlag, L, state->wideKernels, levelScale);
            for (int32_t k = 0; k < L; ++k) w[k] *= gain;
        }
        for (int32_t k = 0; k < L; ++k) w[k] *= ratio[ch * L + k];
        if (ch == 1)
            for (int32_t k = 0; k < L; ++k) w[k] *= sideBalance[k];
    }
    PopScratchArray<float>(arena, 5 * kMaskingMaxCoefficients);
    PopScratchArray<float>(arena, 2 * kMaskingMaxCoefficients);
    return Demand(bits, c.longResidualBits);
}

float ComputeMaskedBlockWeights(ScratchArena *arena, float *weights, const float *levels, float *gains,
                                int32_t blockKind, const float *spectrum, float gainExponent, float weightExponent,
                                const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength, K = c.channelCount;
    const bool isShort = blockKind == 2;
    const int32_t a = isShort ? c.shortBlockLength : c.mediumBlockLength;
    const int32_t n = isShort ? c.shortBlocksPerChannel : c.mediumBlocksPerChannel;
    const MaskingBands *bands = &state->masking.kind[blockKind];
    float *masked = PushScratchArray<float>(arena, 2 * kMaskingMaxCoefficients);
    float *scratch = PushScratchArray<float>(arena, 5 * kMaskingMaxCoefficients);
    // The masked weights of every block first, while W2 still holds the relative gains.
    float bits = 0.0f;
    for (int32_t j = 0; j < n; ++j) {
        // Block j of every channel: channel c's at c L + j a.
        bits += AllowedNoiseOfBlock(bands, spectrum + j * a, L, K, masked + j * a, scratch, nullptr,
                                    state->wideKernels);
    }
    const float share = MaskedShare(bits, isShort ? c.shortResidualBits : c.mediumResidualBits, c);
    // Without a share the blend leaves the weights as they are and never reads
    // these (the test is the blend's own, a NaN share included).
    if (!(share <= 0.0f))
        for (int32_t j = 0; j < n; ++j)
            for (int32_t ch = 0; ch < K; ++ch) {
                const float blockGain = gains[ch * (n + 1)] * gains[ch * (n + 1) + 1 + j];
                const int32_t o = ch * L + j * a;
                MaskedLogWeights(weights + o, levels + o, masked + o, blockGain, a, state->wideKernels);
            }
    // The side's balance, from W3 and the relative block gains before they change.
    float *sideBalance = scratch;
    if (K == 2)
        for (int32_t j = 0; j < n; ++j) {
            const float ratio = (gains[n + 2 + j] + kBalanceFloor) / (gains[1 + j] + kBalanceFloor);
            SideBalance(bands, weights, levels, spectrum, L, j * a, 1.0f - weightExponent, 1.0f - weightExponent,
                        std::pow(ratio, 1.0f - gainExponent), sideBalance, state->wideKernels);
        }
    ComputeBlockWeights(levels, gains, weights, K, a, n, gainExponent, weightExponent, state->wideKernels);
    if (K == 2)
        for (int32_t k = 0; k < L; ++k) weights[L + k] *= sideBalance[k];
    if (state->stereoCross) state->stereoCross->blockKind = -1;
    const float steepening = ReferenceSteepening(state);
    for (int32_t ch = 0; ch < K; ++ch)
        BlendWeights(weights + ch * L, masked + ch * L, L, share, steepening, state->wideKernels);
    PopScratchArray<float>(arena, 5 * kMaskingMaxCoefficients);
    PopScratchArray<float>(arena, 2 * kMaskingMaxCoefficients);
    return Demand(bits, isShort ? c.shortResidualBits : c.mediumResidualBits);
}
