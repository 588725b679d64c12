// The tuned encoder drops a harmonic component that puts partials where a band
// of the spectrum holds little (at 11.025, 16 and 22.05 kHz). Checked on the rule with an
// open encoder's own auditory bands, for both profiles and rates: partials
// between the spectrum's are marked, a component that follows the spectrum and
// a silent block are not.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/tuned_periodic_guard.h"
#include "qar/qar.h"

namespace {

struct Case {
    int entry;
    uint32_t profile;
    bool guarded;
};

// Harmonics of 200 Hz across the block in every channel, and `component`: either
// the same partials at 0.9 of their size, or partials of 150 Hz at the same
// size, most of which fall between the spectrum's.
void Spectra(const VariantConfig &c, bool following, std::vector<float> *spectrum, std::vector<float> *component) {
    const int32_t L = c.longBlockLength;
    const double binHz = c.sampleRate / (2.0 * L);
    spectrum->assign(static_cast<size_t>(2 * L), 0.0f);
    component->assign(static_cast<size_t>(2 * L), 0.0f);
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int h = 1; h * 200.0 < 0.45 * c.sampleRate; ++h) {
            const int32_t k = static_cast<int32_t>(h * 200.0 / binHz);
            (*spectrum)[ch * L + k] = 1000.0f / h;
            if (following) (*component)[ch * L + k] = 900.0f / h;
            const int32_t off = static_cast<int32_t>(h * 150.0 / binHz);
            if (!following && off < L) (*component)[ch * L + off] = 1000.0f / h;
        }
}

TEST(TunedPeriodicGuard, MarksComponentsThatFillEmptyBandsOnlyInTheTunedProfileAtGuardedRates) {
    const Case cases[] = {
        {3, QAR_PROFILE_TUNED, true},       {11, QAR_PROFILE_TUNED, true},  {3, QAR_PROFILE_REFERENCE, false},
        {11, QAR_PROFILE_REFERENCE, false}, {1, QAR_PROFILE_TUNED, true},   {9, QAR_PROFILE_TUNED, true},
        {2, QAR_PROFILE_TUNED, true},       {10, QAR_PROFILE_TUNED, true},  {10, QAR_PROFILE_REFERENCE, false},
        {0, QAR_PROFILE_TUNED, false},      {8, QAR_PROFILE_TUNED, false},  {4, QAR_PROFILE_TUNED, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << "entry " << t.entry << " profile " << t.profile);
        CodecHandle *handle = nullptr;
        ASSERT_EQ(CodecOpenEncoder(static_cast<uint16_t>(2 * t.entry), &handle), QAR_OK);
        ASSERT_EQ(CodecSetEncoderProfile(handle, t.profile), QAR_OK);
        const EncoderState *state = static_cast<const EncoderState *>(handle->state);
        std::vector<float> spectrum, component;
        Spectra(state->config, true, &spectrum, &component);
        EXPECT_EQ(PeriodicComponentHarms(spectrum.data(), component.data(), state), 0);
        Spectra(state->config, false, &spectrum, &component);
        EXPECT_EQ(PeriodicComponentHarms(spectrum.data(), component.data(), state), t.guarded ? 1 : 0);
        // A silent block with a silent component is no reason either.
        std::vector<float> silent(spectrum.size(), 0.0f);
        EXPECT_EQ(PeriodicComponentHarms(silent.data(), silent.data(), state), 0);
        CodecCloseEncoder(&handle);
    }
}

}  // namespace
