// Reading the user's audio file into interleaved floats at the file's own sampling rate.
// WAV is parsed here, so that its samples arrive exactly as libsndfile hands them to the
// command-line tool (integers scaled by 1/2^(bits-1), floats as stored). Other formats go
// through the browser's decoder, asked for the file's own rate (read from the file's header)
// so that the browser does not resample.

export const MAX_CHANNELS = 8;

export class InputError extends Error {}

function tag(view, offset) {
  return String.fromCharCode(view.getUint8(offset), view.getUint8(offset + 1), view.getUint8(offset + 2), view.getUint8(offset + 3));
}

function checkChannels(channels, name) {
  if (!(channels >= 1)) throw new InputError(`${name}: the file has no audio channels`);
  if (channels > MAX_CHANNELS) {
    throw new InputError(`${name}: ${channels} channels; the page takes 1 to ${MAX_CHANNELS} (they are mixed to the variant's one or two as the command-line tool mixes them)`);
  }
}

// RIFF/WAVE with PCM (8, 16, 24, 32 bit), IEEE float (32, 64 bit) or their extensible forms.
export function parseWav(buffer, name = 'file') {
  const view = new DataView(buffer);
  if (buffer.byteLength < 12 || tag(view, 0) !== 'RIFF' || tag(view, 8) !== 'WAVE') return null;
  let fmt = null, dataOffset = -1, dataSize = 0;
  for (let p = 12; p + 8 <= buffer.byteLength;) {
    const id = tag(view, p), size = view.getUint32(p + 4, true);
    if (id === 'fmt ' && size >= 16) {
      fmt = {
        format: view.getUint16(p + 8, true), channels: view.getUint16(p + 10, true),
        sampleRate: view.getUint32(p + 12, true), blockAlign: view.getUint16(p + 20, true),
        bits: view.getUint16(p + 22, true),
      };
      if (fmt.format === 0xfffe && size >= 40) fmt.format = view.getUint16(p + 32, true);  // sub-format GUID
    } else if (id === 'data') {
      dataOffset = p + 8;
      dataSize = Math.min(size, buffer.byteLength - dataOffset);
      break;
    }
    p += 8 + size + (size & 1);
  }
  if (!fmt) throw new InputError(`${name}: a WAV file without a format chunk`);
  if (dataOffset < 0) throw new InputError(`${name}: a WAV file without audio data`);
  checkChannels(fmt.channels, name);
  if (!(fmt.sampleRate >= 1000 && fmt.sampleRate <= 384000)) throw new InputError(`${name}: unusable sampling rate ${fmt.sampleRate} Hz`);
  const bytes = fmt.bits / 8;
  const kinds = { 1: [1, 2, 3, 4], 3: [4, 8] };
  if (!kinds[fmt.format] || !kinds[fmt.format].includes(bytes)) {
    throw new InputError(`${name}: WAV sample format ${fmt.format} with ${fmt.bits} bits is not supported (PCM 8-32 bit, float 32/64 bit)`);
  }
  const frameBytes = bytes * fmt.channels;
  const frames = Math.floor(dataSize / frameBytes);
  const out = new Float32Array(frames * fmt.channels);
  let q = dataOffset;
  for (let i = 0; i < out.length; i++, q += bytes) {
    let x;
    if (fmt.format === 3) x = bytes === 4 ? view.getFloat32(q, true) : view.getFloat64(q, true);
    else if (bytes === 1) x = (view.getUint8(q) - 128) / 128;
    else if (bytes === 2) x = view.getInt16(q, true) / 32768;
    else if (bytes === 3) x = ((view.getUint8(q) | (view.getUint8(q + 1) << 8) | (view.getInt8(q + 2) << 16))) / 8388608;
    else x = view.getInt32(q, true) / 2147483648;
    out[i] = x;
  }
  return { samples: out, sampleRate: fmt.sampleRate, channels: fmt.channels, frames, format: `WAV ${fmt.format === 3 ? 'float' : 'PCM'} ${fmt.bits}-bit` };
}

// The sampling rate a compressed file declares, so that the browser decodes without resampling.
export function sniffRate(buffer) {
  const b = new Uint8Array(buffer);
  const view = new DataView(buffer);
  const at = (s, o) => [...s].every((c, i) => b[o + i] === c.charCodeAt(0));
  if (b.length > 26 && at('fLaC', 0)) {
    // STREAMINFO: 20 bits of sampling rate after the 10 bytes of block sizes.
    return { format: 'FLAC', rate: (b[18] << 12) | (b[19] << 4) | (b[20] >> 4), bits: (((b[20] & 1) << 4) | (b[21] >> 4)) + 1 };
  }
  if (b.length > 64 && at('OggS', 0)) {
    const segments = b[26];
    const packet = 27 + segments;
    if (at('\x01vorbis', packet)) return { format: 'Ogg Vorbis', rate: view.getUint32(packet + 12, true) };
    if (at('OpusHead', packet)) return { format: 'Ogg Opus', rate: 48000 };  // Opus always decodes at 48 kHz
    if (at('\x7fFLAC', packet)) {
      const q = packet + 27;  // STREAMINFO's sampling-rate bytes
      return { format: 'Ogg FLAC', rate: (b[q] << 12) | (b[q + 1] << 4) | (b[q + 2] >> 4), bits: (((b[q + 2] & 1) << 4) | (b[q + 3] >> 4)) + 1 };
    }
    return { format: 'Ogg', rate: 0 };
  }
  let p = 0;
  if (at('ID3', 0) && b.length > 10) p = 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
  for (const end = Math.min(b.length - 4, p + 65536); p < end; p++) {
    if (b[p] !== 0xff || (b[p + 1] & 0xe0) !== 0xe0) continue;
    const version = (b[p + 1] >> 3) & 3, layer = (b[p + 1] >> 1) & 3, rateIndex = (b[p + 2] >> 2) & 3;
    if (version === 1 || layer === 0 || rateIndex === 3 || (b[p + 2] >> 4) === 15) continue;
    const base = [44100, 48000, 32000][rateIndex];
    const rate = version === 3 ? base : version === 2 ? base / 2 : base / 4;
    return { format: 'MPEG audio', rate };
  }
  return { format: 'audio', rate: 0 };
}

// Any file the page takes -> {samples (interleaved), sampleRate, channels, frames, format}.
export async function readAudioFile(file) {
  const name = file.name || 'file';
  const buffer = await file.arrayBuffer();
  if (buffer.byteLength === 0) throw new InputError(`${name}: the file is empty`);
  const wav = parseWav(buffer, name);
  if (wav) {
    if (wav.frames === 0) throw new InputError(`${name}: the WAV file holds no samples`);
    return wav;
  }
  const sniffed = sniffRate(buffer);
  // Without a declared rate the browser's own rate is taken, and the browser resamples.
  const rate = sniffed.rate >= 3000 && sniffed.rate <= 384000 ? sniffed.rate : 48000;
  let audio;
  try {
    const context = new OfflineAudioContext(1, 1, rate);
    audio = await context.decodeAudioData(buffer.slice(0));
  } catch (err) {
    throw new InputError(`${name}: not an audio file this browser can decode (WAV, FLAC, MP3, Ogg Vorbis or Opus)`);
  }
  checkChannels(audio.numberOfChannels, name);
  if (audio.length === 0) throw new InputError(`${name}: the file holds no samples`);
  const channels = audio.numberOfChannels, frames = audio.length;
  const out = new Float32Array(frames * channels);
  // The browser scales integer samples by 1/(2^(b-1) - 1) when positive and 1/2^(b-1) when
  // negative; libsndfile scales both by 1/2^(b-1). For lossless integer input the integers are
  // recovered and rescaled, so that FLAC reads as the command-line tool reads it.
  const bits = sniffed.bits >= 8 && sniffed.bits <= 24 ? sniffed.bits : 0;
  const full = bits ? 2 ** (bits - 1) : 0;
  for (let c = 0; c < channels; c++) {
    const data = audio.getChannelData(c);
    if (bits) {
      for (let i = 0; i < frames; i++) {
        const x = data[i];
        out[i * channels + c] = Math.round(x < 0 ? x * full : x * (full - 1)) / full;
      }
    } else {
      for (let i = 0; i < frames; i++) out[i * channels + c] = data[i];
    }
  }
  const format = sniffed.format + (bits ? ` ${bits}-bit` : '') + (sniffed.rate ? '' : ' (rate unknown: decoded at 48 kHz)');
  return { samples: out, sampleRate: audio.sampleRate, channels, frames, format };
}

// A 16-bit PCM WAV file of interleaved integer samples (the test file and the original's download).
export function wav16(samples, sampleRate, channels) {
  const buffer = new ArrayBuffer(44 + samples.length * 2);
  const view = new DataView(buffer);
  const put = (o, s) => { for (let i = 0; i < 4; i++) view.setUint8(o + i, s.charCodeAt(i)); };
  put(0, 'RIFF'); view.setUint32(4, 36 + samples.length * 2, true); put(8, 'WAVE');
  put(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true); view.setUint32(28, sampleRate * channels * 2, true);
  view.setUint16(32, channels * 2, true); view.setUint16(34, 16, true);
  put(36, 'data'); view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + 2 * i, samples[i], true);
  return buffer;
}
