// Constants that the encoder and the decoder must agree on. Each reconstruction
// rule that both sides apply reads its constants from here, so the two can
// never drift apart. Encoder-only and decoder-only constants live beside the
// code that uses them.
#ifndef QAR_TABLES_CODEC_CONSTANTS_H
#define QAR_TABLES_CODEC_CONSTANTS_H

// --- PCM boundary -----------------------------------------------------------
// Mid = (L + R) / 2 and side = (L - R) / 2 keep a stereo frame at the level of a
// mono one; the way out is then L = m + s, R = m - s (product of the scales 1/2).
constexpr float kStereoInputScale = 0.5f;
constexpr float kStereoOutputScale = 1.0f;

// --- Residual scale -------------------------------------------------------------
// The values handed to the residual quantiser are normalised to an rms of
// kResidualScale (not 1), so the int16 residual codebooks, stored unscaled,
// hold them with ample precision and the 16-bit search keeps its resolution.
// Every gain that passes between "absolute" and "codebook units" carries this
// factor exactly once; the relations are spelled out beside each constant.
constexpr float kResidualScale = 1024.0f;  // s

// --- Companded scalar quantisers ----------------------------------------------
constexpr float kCompandLowClamp = 0.0f;    // K_low: indices start at 0, so every index fits its field
constexpr float kCompandMidpoint = 0.5f;    // K_mid: reconstruct at the middle of the companded cell
constexpr float kCompandValueScale = 1.0f / kResidualScale;  // K_val: gains come back in codebook units (v / s)
constexpr float kCompandReciprocalNumerator = kResidualScale;  // K_num: normalising by s / v leaves rms s
constexpr float kCompandReciprocalGuard = 1e-9f;     // K_eps: only guards a zero value
// K_mid2, the periodic gain's offset: its cells reconstruct at their lower edge,
// so index 0 is a gain of exactly zero and silence or a silent side channel gets
// no harmonic pattern (the midpoint of that cell is a gain of 42: silence then
// decoded to a harmonic pattern, a silent side channel to 1.2-3.5 LSB rms).
// Costs 0.011 dB of mean validation NMR over the variants against the midpoint.
constexpr float kDequantiseMidpoint = 0.0f;
constexpr float kSpreadShare = 0.5f;        // K_share: both neighbours move by the same amount

// --- Band levels --------------------------------------------------------------
// Levels are normalised to mean 1 and coded as residuals around 1, so 1 is both
// the offset and the unit of the prediction factor on both sides.
constexpr float kLevelOne = 1.0f;          // K_one (encoder and decoder), K_rec of long blocks
// K_floor: a weak band is rebuilt at least 16.5 dB below the band mean; deeper
// floors let coded weak bands lose their energy (mean NMR 2.044 dB at 0.02,
// 2.010 at 0.1, 2.003 at 0.15, 2.000 at 0.2 with speech turning worse, 2.009 at 0.3).
constexpr float kLevelFloor = 0.15f;
constexpr float kLevelPredictionLong = 0.28f;   // fixed prediction factors per block kind
constexpr float kLevelPredictionMedium = 0.35f;
constexpr float kLevelPredictionShort = 0.4f;
constexpr float kLevelPredictionGainStep = 0.5f;  // K_b: the low-rate design predicts with gain 0 or 1/2

// --- Gains ----------------------------------------------------------------------
// Long blocks: the frame-gain quantiser sees absolute rms values v; W2 holds v / s.
// Medium and short blocks: the relative block gain rel is quantised as s x rel on a
// block scale of peak 4 s, so an absolute block gain in codebook units is
// v_frame x v_block / s^2.
constexpr float kResidualGainScale = kResidualScale;              // kappa_g: rho (codebook units) x s = absolute
constexpr float kGainNeighbourMidpoint = 0.5f;                    // kappa_p (and kappa_h): the same cell midpoint
constexpr float kGainNeighbourScale = 1.0f / kResidualScale;      // kappa_n = K_val
constexpr float kGainErrorCorrelationFactor = 2.0f;               // kappa_2: e(g) = g^2 M - 2 g S
constexpr float kDecoderLongGainScale = 1.0f / kResidualScale;    // kappa_gl
constexpr float kDecoderBlockGainScale = 1.0f / (kResidualScale * kResidualScale);  // kappa_gs

// --- Line spectral frequencies --------------------------------------------------
constexpr float kLsfEdgeLow = -10.0f;        // A_lo: a first value below -10 rad is pulled halfway back
constexpr float kLsfEdgeLowPull = 0.5f;      // pi_lo
constexpr float kLsfEdgeHigh = 10.0f;        // A_hi
constexpr float kLsfEdgeHighPull = -0.5f;    // pi_hi: negative, so a value above 10 moves back towards 10
constexpr float kLsfCodebookGap = 0.0001f;   // spacing of codebook sums before reconstruction
constexpr float kLsfFinalGapFirst = 0.012f;  // G1: about 15 Hz at 8 kHz, keeps the model's poles off the unit circle
constexpr float kLsfFinalGapSecond = 0.0114f; // G2: slightly smaller so the second pass only mends what the first undid
constexpr float kLsfSpacingShare = 0.5f;     // kappa_h: both neighbours move by the same amount

// --- Envelope evaluation -------------------------------------------------------
// The textbook factors 2 cos w - 2 cos w_k on both sides; the decoder inverts
// what the encoder multiplies by, so the two scales cancel exactly.
constexpr float kEnvelopeCosineScale = 2.0f;   // K_l, kappa_E, kappa_x, kappa_xm
constexpr float kShortEnvelopeScale = 1.0f;    // kappa_s: decoder envelope = 1 / encoder envelope

// --- Sparse frames ---------------------------------------------------------------
// A sparse frame keeps half of its coded coefficients (the strongest). A quarter
// cleared too much: on the validation files half lowers the mean NMR over the
// variants by 0.32 dB (speech 0.26, music 0.37), about as much as never
// sparsifying; three quarters gains no more. Change the two together.
constexpr double kSparseRetention = 0.5;        // phi (encoder)
constexpr float kSparseKeepPerFlag = 0.5f;      // kappa_1 (decoder), flag value 1 gives phi
constexpr float kSparseKeepBase = 0.0f;         // kappa_2

// --- Harmonic (periodic) component -----------------------------------------------
// Fundamental spacing in bins of the long block: F = f0 * 2L / (1000 r) with r in kHz.
// Logarithmic grid: 60 Hz to 400 Hz. Linear grid: 60 Hz to 480 Hz in quarter bins.
constexpr float kPitchLogLowest = 0.12f;          // kappa_f = kappa_0: 2 * 60 Hz / 1000
constexpr float kPitchLogOctaves = 2.7369656f;    // rho = log2(400 / 60)
constexpr float kPitchLinearLowest = 0.12f;       // kappa_g (= kappa_6 with kappa_5 = 1/2)
constexpr float kPitchLinearSpan = 8.0f;          // kappa_w: highest = 8 x lowest
constexpr float kPitchGridScale = 4.0f;           // sigma: quarter-bin grid
constexpr float kPitchGridRound = 0.5f;           // kappa_half: round to the nearest grid point
constexpr float kPitchGridStep = 0.25f;           // sigma'
constexpr float kHarmonicCentreRound = 0.5f;      // kappa_C: nearest bin to j * F
constexpr float kHarmonicWidthA = 0.0f;           // kappa_A, kappa_B of the 22 kHz / 32 kbit/s width rule
constexpr float kHarmonicWidthB = 1.0f;
constexpr float kPeriodicGainRangeLowRate = 20000.0f;  // periodicGainStep numerators: the gain's full range
constexpr float kPeriodicGainRangeOther = 25000.0f;

// --- Frame budget -----------------------------------------------------------------
constexpr double kBudgetRoundingGuard = 0.01;     // epsilon: keeps T the floor of the exact value
constexpr float kTwoChannelBudgetFactor = 2.0f;   // kappa: a two-channel frame has twice the bits

#endif
