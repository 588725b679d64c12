// Short-time levels for display: Hann-windowed FFT magnitudes in dB, quantised to bytes.
// Pure functions, used in the worker.

// Level range shown: 0 dB is a full-scale sine, -110 dB is black.
export const FLOOR_DB = -110;

export function fftSizeFor(sampleRate) {
  // About 23 ms: fine enough in time for onsets, in frequency for harmonics.
  let n = 256;
  while (n < sampleRate * 0.023 && n < 1024) n *= 2;
  return n;
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = re[i]; re[i] = re[j]; re[j] = t;
      t = im[i]; im[i] = im[j]; im[j] = t;
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    const wr = Math.cos(ang), wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k, b = a + len / 2;
        const xr = re[b] * cr - im[b] * ci, xi = re[b] * ci + im[b] * cr;
        re[b] = re[a] - xr; im[b] = im[a] - xi;
        re[a] += xr; im[a] += xi;
        const t = cr * wr - ci * wi;
        ci = cr * wi + ci * wr; cr = t;
      }
    }
  }
}

// mono: Float32Array. Returns {columns, bins, hop, fftSize, data: Uint8Array(columns * bins)},
// column-major (all bins of column 0 first), bin 0 = DC.
export function sonogram(mono, sampleRate, maxColumns = 2400) {
  const fftSize = fftSizeFor(sampleRate);
  const bins = fftSize / 2;
  const hop = Math.max(fftSize / 4, Math.ceil(mono.length / maxColumns));
  const columns = Math.max(1, Math.ceil(mono.length / hop));
  const window = new Float32Array(fftSize);
  let windowSum = 0;
  for (let i = 0; i < fftSize; i++) {
    window[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * (i + 0.5)) / fftSize);
    windowSum += window[i];
  }
  const scale = 2 / windowSum;  // a full-scale sine reads 0 dB
  const re = new Float64Array(fftSize), im = new Float64Array(fftSize);
  const data = new Uint8Array(columns * bins);
  for (let c = 0; c < columns; c++) {
    const centre = c * hop;
    const start = centre - fftSize / 2;
    for (let i = 0; i < fftSize; i++) {
      const k = start + i;
      re[i] = k >= 0 && k < mono.length ? mono[k] * window[i] : 0;
      im[i] = 0;
    }
    fft(re, im);
    for (let b = 0; b < bins; b++) {
      const mag = Math.hypot(re[b], im[b]) * scale;
      const db = 20 * Math.log10(mag + 1e-12);
      const v = Math.round(((db - FLOOR_DB) / -FLOOR_DB) * 255);
      data[c * bins + b] = v < 0 ? 0 : v > 255 ? 255 : v;
    }
  }
  return { columns, bins, hop, fftSize, sampleRate, data };
}
