// The coding worker: owns the WebAssembly codec and does everything that takes time
// (conversion, encoding, decoding, the quality measure, spectra), posting progress as it goes.
// Cancelling is terminating this worker; the page starts a fresh one.
import createQar from '../build/qar.mjs';
import { sonogram } from './sonogram.js';

const qarReady = createQar();
let qar = null;
let catalogue = null;

function text(ptr) { return ptr ? qar.UTF8ToString(ptr) : null; }
function fail(what) { throw new Error(`${what}: ${text(qar._qw_last_error())}`); }

// Copies a typed array into the module's memory; returns the pointer (caller frees).
function toHeap(array) {
  const ptr = qar._qw_alloc(array.byteLength);
  new Uint8Array(qar.HEAPU8.buffer, ptr, array.byteLength).set(new Uint8Array(array.buffer, array.byteOffset, array.byteLength));
  return ptr;
}

function progress(phase, fraction) { postMessage({ type: 'progress', phase, fraction }); }

function mono(interleaved, channels) {
  if (channels === 1) return interleaved;
  const frames = interleaved.length / channels;
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    let s = 0;
    for (let c = 0; c < channels; c++) s += interleaved[i * channels + c];
    out[i] = s / channels;
  }
  return out;
}

function run(job) {
  const v = catalogue[job.variant];
  if (!v) throw new Error(`no variant ${job.variant}`);
  const ch = v.channels;

  // 1. The encoder's input: the tool's channel mix, then the page's resampler when the rates differ.
  progress('converting', 0);
  const inPtr = toHeap(job.samples);
  const frames = qar._qw_convert(inPtr, job.samples.length / job.channels, job.channels, job.sampleRate, job.variant);
  qar._qw_free(inPtr);
  if (frames < 0) fail('converting the input');
  const original = new Float32Array(qar.HEAPF32.buffer, qar._qw_converted(), frames * ch).slice();

  // 2. Encode, a few frames per step so progress is smooth.
  if (qar._qw_encode_begin(job.variant, job.profile) < 0) fail('opening the encoder');
  const step = v.samplesPerFrame * 8;
  const t0 = performance.now();
  for (let first = 0; first < frames; first += step) {
    if (qar._qw_encode_push(first, Math.min(step, frames - first)) < 0) fail('encoding');
    progress('encoding', first / frames);
  }
  const blocks = qar._qw_encode_finish();
  if (blocks < 0) fail('finishing the stream');
  const encodeMs = performance.now() - t0;
  const qarFile = qar.FS.readFile('/stream.qar');

  // 3. Decode, with the tool's loss model.
  const t1 = performance.now();
  const total = qar._qw_decode_begin(job.lossPercent, job.seed);
  if (total < 0) fail('opening the decoder');
  for (let left = total; left > 0;) {
    left = qar._qw_decode_step(32);
    if (left < 0) fail('decoding');
    progress('decoding', 1 - left / total);
  }
  const decodeMs = performance.now() - t1;
  const decodedFrames = qar._qw_decoded_frames();
  const decoded = new Int16Array(qar.HEAP16.buffer, qar._qw_decoded(), decodedFrames * ch).slice();
  const lost = qar._qw_lost_frames();
  const sizePtr = qar._qw_alloc(4);
  const wavPtr = qar._qw_wav(sizePtr);
  const wavSize = qar.HEAPU32[sizePtr >> 2];
  qar._qw_free(sizePtr);
  const wavFile = new Uint8Array(qar.HEAPU8.buffer, wavPtr, wavSize).slice();

  // 4. The figures of `qar compare --json --bands`.
  progress('measuring', 0);
  const json = text(qar._qw_compare_json());
  if (!json) fail('measuring');
  const compare = JSON.parse(json);

  // 5. Spectra of the original, the decoded sound and their difference (channel mean).
  progress('spectra', 0);
  const decodedFloat = new Float32Array(decoded.length);
  for (let i = 0; i < decoded.length; i++) decodedFloat[i] = decoded[i] / 32768;
  const diff = new Float32Array(decoded.length);
  for (let i = 0; i < diff.length; i++) diff[i] = decodedFloat[i] - original[i];
  const spectra = [original, decodedFloat, diff].map((s) => sonogram(mono(s, ch), v.sampleRate));
  progress('spectra', 1);

  const transfer = [original.buffer, decoded.buffer, qarFile.buffer, wavFile.buffer, ...spectra.map((s) => s.data.buffer)];
  postMessage({
    type: 'result', variant: job.variant, profile: job.profile, lossPercent: job.lossPercent,
    original, decoded, qarFile, wavFile, compare, spectra, blocks, lost, encodeMs, decodeMs,
  }, transfer);
}

onmessage = async (event) => {
  const msg = event.data;
  try {
    if (!qar) {
      qar = await qarReady;
      catalogue = JSON.parse(text(qar._qw_catalogue_json()));
    }
    switch (msg.type) {
      case 'init':
        postMessage({ type: 'ready', catalogue });
        break;
      case 'choose': {
        const index = qar._qw_choose_variant(msg.sampleRate, msg.channels, msg.kbps || 0);
        if (index < 0) fail('choosing a variant');
        postMessage({ type: 'chosen', index, id: msg.id });
        break;
      }
      case 'demo': {
        const p = qar._qw_alloc(4);
        const ptr = qar._qw_demo_piece(p);
        const frames = qar.HEAPU32[p >> 2];
        qar._qw_free(p);
        const samples = new Float32Array(qar.HEAPF32.buffer, ptr, frames * 2).slice();
        postMessage({ type: 'demo', samples, sampleRate: 44100, channels: 2, id: msg.id }, [samples.buffer]);
        break;
      }
      case 'run':
        run(msg);
        break;
      default:
        throw new Error(`unknown request ${msg.type}`);
    }
  } catch (err) {
    postMessage({ type: 'error', message: err && err.message ? err.message : String(err), request: msg.type });
  }
};
