#include "encoder/tuned_periodic_guard.h"

namespace {

// A band whose error with the component exceeds its energy without it by the
// rate's factor marks a harmful component (as a false tone there). At 8 and
// 44.1 kHz no rate is listed: every component is kept.
struct GuardedRate {
    int32_t khz;
    double harmfulErrorRatio;
};
constexpr GuardedRate kGuardedRates[] = {
    // 11.025 kHz: 200 (23 dB) takes only the vocals with band's worst component
    // (music NMR -0.07 dB at 10, -0.05 at 2 x 10 kbit/s; 16 also took it from
    // speech, PESQ -0.007); 8 kHz left out: at 6, 2 x 8 and 2 x 6 kbit/s no gain, the
    // tilted pad's NMR 0.01 to 0.04 dB worse at any ratio tried (16, 64, 200).
    {11, 200.0},
    // 16 kHz: 200, as at 11.025 (music NMR -0.03 dB at 16 kbit/s, within 0.001 at
    // 2 x 16); 16 there raised 2 x 16 music NMR 0.09 dB, 100 still 0.01; 400 keeps
    // less of the 11.025 kHz gain (-0.05 dB at 10 kbit/s).
    {16, 200.0},
    // 22.05 kHz: 16 (12 dB). Validation excerpts: 2 x 24 kbit/s
    // music PEAQ -3.601 -> -3.507 (the vocals with band alone -3.50 -> -3.12, its
    // 320-540 Hz bands 6 to 11 dB less noise), NMR 0.08 dB lower; 24 kbit/s music PEAQ
    // +0.022, NMR -0.07 dB; speech unchanged within 0.002 PESQ. 8 (9 dB) and 50
    // measured within 0.006 PEAQ of it, 200 keeps a third of the gain, 1.5 to 3 take
    // the component from speech (NMR up to 0.04 dB worse).
    {22, 16.0},
};
// The band's added error must also exceed this share of the channel's mean
// band energy: between the partials of a pure chord the bands hold almost
// nothing, and a component that codes the chord well (a synthetic chord at 24
// kbit/s: 13.5 dB segmental SNR with it, 9.2 dB without) puts a little there.
// 0.0001 still drops it there; 0.001 to 0.01 keep it and the gains above
// (0.1 loses most of them).
constexpr double kSignificantShare = 0.003;
// A tiny absolute floor of the error: a digitally silent band, where both sums
// are zero or nearly so, never marks the component.
constexpr double kEmptyBandEnergy = 1e-3;

}  // namespace

int32_t PeriodicComponentHarms(const float *spectrum, const float *periodic, const EncoderState *state) {
    const VariantConfig &c = state->config;
    if (!TunedProfile(state)) return 0;
    double ratio = 0.0;
    for (const GuardedRate &r : kGuardedRates)
        if (r.khz == c.sampleRateKhz) ratio = r.harmfulErrorRatio;
    if (ratio <= 0.0) return 0;
    const MaskingBands *bands = &state->masking.kind[0];
    const int32_t L = c.longBlockLength;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        const float *x = spectrum + ch * L, *p = periodic + ch * L;
        double total = 0.0;
        for (int32_t k = 0; k < L; ++k) total += double(x[k]) * x[k];
        const double significant = kSignificantShare * total / (bands->bandCount > 0 ? bands->bandCount : 1);
        int32_t first = 0;
        for (int32_t b = 0; b < bands->bandCount; ++b) {
            const int32_t end = bands->bandEnd[b];
            double with = 0.0, without = 0.0;
            for (int32_t k = first; k < end; ++k) {
                const double e = double(x[k]) - p[k];
                with += e * e;
                without += double(x[k]) * x[k];
            }
            if (with > ratio * without + kEmptyBandEnergy && with - without > significant) return 1;
            first = end;
        }
    }
    return 0;
}
