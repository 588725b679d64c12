// The page: input, variant and profile choice, the coding worker, listening and looking.
import { readAudioFile, InputError } from './audio-input.js';
import { Player, SOURCES } from './player.js';

const $ = (id) => document.getElementById(id);
const PROFILE_NAMES = { 0: 'reference', 1: 'tuned', 2: 'best' };

const state = {
  catalogue: null,
  input: null,       // {samples, sampleRate, channels, frames, format, name}
  result: null,      // the worker's last result
  selection: null,   // {start, end} seconds
  running: false,
  urls: [],
};
const player = new Player();
let worker = null;
let requestId = 0;
const pending = new Map();

// ---- worker ---------------------------------------------------------------------------------

function startWorker() {
  worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (event) => onWorkerMessage(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    showError(`The codec could not start: ${event.message || 'the worker failed to load (was web/build made? see docs/web.md)'}`);
    setStatus('Codec unavailable.');
  };
  worker.postMessage({ type: 'init' });
}

function ask(message) {
  return new Promise((resolve, reject) => {
    const id = ++requestId;
    pending.set(id, { resolve, reject });
    worker.postMessage({ ...message, id });
  });
}

function onWorkerMessage(msg) {
  switch (msg.type) {
    case 'ready':
      if (!state.catalogue) {
        state.catalogue = msg.catalogue;
        fillVariants();
        setStatus('Ready. Choose a file or the demo signal.');
        $('demo').disabled = false;
        document.body.dataset.ready = '1';
      }
      break;
    case 'chosen':
    case 'demo': {
      const p = pending.get(msg.id);
      if (p) { pending.delete(msg.id); p.resolve(msg); }
      break;
    }
    case 'progress':
      $('progress').value = msg.fraction;
      setStatus(`${msg.phase[0].toUpperCase()}${msg.phase.slice(1)}… ${Math.round(msg.fraction * 100)} %`);
      break;
    case 'result':
      finishRun(msg);
      break;
    case 'error':
      for (const [id, p] of pending) { pending.delete(id); p.reject(new Error(msg.message)); }
      if (msg.request === 'run') endRun(false);
      showError(msg.message);
      break;
  }
}

// ---- catalogue ------------------------------------------------------------------------------

function suits(v) {
  const k = v.kbpsPerChannel;
  const band = `audio up to ${(v.sampleRate / 2000).toFixed(v.sampleRate % 2000 ? 1 : 0)} kHz`;
  let use;
  if (v.sampleRate <= 8000) use = k < 8 ? 'speech at the lowest rates: telephone band, intelligibility first' : 'telephone-band speech';
  else if (v.sampleRate <= 11025) use = 'speech and voice notes, a little brighter than telephone';
  else if (v.sampleRate <= 16000) use = 'wideband speech: calls, podcasts, lectures';
  else if (v.sampleRate <= 22050) use = 'speech and music at modest rates: radio-like';
  else use = k >= 48 ? 'music at the highest quality qar offers' : k >= 40 ? 'music, with good transparency' : 'music at a moderate rate';
  return `Suits ${use}; ${band}${v.channels === 2 ? ', stereo' : ''}.`;
}

function variantText(v) {
  const kHz = (v.sampleRate / 1000).toFixed(v.sampleRate % 1000 ? 3 : 0).replace(/0+$/, '').replace(/\.$/, '');
  return `${v.fourCc} · ${kHz} kHz ${v.channels === 2 ? 'stereo' : 'mono'} · ${v.kbpsPerChannel} kbit/s per channel (${(v.bitRate / 1000).toFixed(1)} kbit/s)`;
}

function fillVariants() {
  const select = $('variant');
  select.innerHTML = '';
  for (const v of state.catalogue) {
    const option = document.createElement('option');
    option.value = v.index;
    option.textContent = variantText(v) + (v.inconsistency ? ' — unusable' : '');
    option.disabled = !!v.inconsistency;
    select.append(option);
  }
  select.value = '14';
  showSuits();
}

function currentVariant() { return state.catalogue[Number($('variant').value)]; }

function showSuits() {
  const v = currentVariant();
  let note = suits(v) + ` Frame ${v.samplesPerFrame} samples (${v.frameMs.toFixed(1)} ms), codec delay ${v.codecDelay} samples.`;
  if (state.input) {
    const exact = state.input.sampleRate === v.sampleRate && state.input.channels === v.channels;
    note += exact
      ? ' The input is at this rate and channel count: the .qar and WAV are the bytes `qar encode`/`qar decode` write.'
      : ` The input (${state.input.sampleRate} Hz, ${state.input.channels} ch) is converted in the page first; the command-line tool converts with libsoxr, so its bytes differ.`;
  }
  $('suits').textContent = note;
}

// ---- input ----------------------------------------------------------------------------------

function setStatus(text) { $('status').textContent = text; }
function showError(text) { const e = $('error'); e.textContent = text; e.hidden = !text; }

function duration(seconds) {
  const m = Math.floor(seconds / 60), s = seconds - 60 * m;
  return `${m}:${s.toFixed(3).padStart(6, '0')}`;
}

// A new input makes the last run's sound and figures stale: they go.
function clearResult() {
  player.stop();
  state.result = null;
  state.selection = null;
  images = null;
  player.buffers = null;
  player.duration = 0;
  $('play').disabled = true;
  $('loop').checked = false;
  $('figures').hidden = true;
  $('bands-figure').hidden = true;
  $('level-note').textContent = '';
  for (const name of SOURCES) {
    for (const id of [`spectrum-${name}`, `over-${name}`]) {
      const c = $(id);
      c.getContext('2d').clearRect(0, 0, c.width, c.height);
    }
  }
  drawTimeAxis();
  $('clock').textContent = duration(0);
  document.body.dataset.done = '';
}

async function useInput(input) {
  if (state.running) cancelRun();
  clearResult();
  state.input = input;
  $('input-info').textContent =
    `${input.name}: ${input.format}, ${input.sampleRate} Hz, ${input.channels} channel${input.channels > 1 ? 's' : ''}, ${duration(input.frames / input.sampleRate)}`;
  const chosen = await ask({ type: 'choose', sampleRate: input.sampleRate, channels: input.channels });
  $('variant').value = String(chosen.index);
  $('variant').disabled = false;
  $('encode').disabled = false;
  showSuits();
  setStatus('Input ready: choose a variant and profile, then encode.');
  document.body.dataset.input = '1';
}

async function openFile(file) {
  showError('');
  if (!file) return;
  setStatus(`Reading ${file.name}…`);
  try {
    const input = await readAudioFile(file);
    input.name = file.name;
    await useInput(input);
  } catch (err) {
    showError(err instanceof InputError ? err.message : `${file.name}: ${err.message}`);
    setStatus(state.input ? 'Kept the previous input.' : 'No input yet.');
  }
}

async function openDemo() {
  showError('');
  const demo = await ask({ type: 'demo' });
  await useInput({ samples: demo.samples, sampleRate: demo.sampleRate, channels: demo.channels,
    frames: demo.samples.length / demo.channels, format: 'demo piece (pad, bass, melody, drums, voice)', name: 'demo' });
}

// ---- coding ---------------------------------------------------------------------------------

function runCoding() {
  if (!state.input || state.running) return;
  showError('');
  const loss = Number($('loss').value);
  const seed = Number($('seed').value);
  if (!(loss >= 0 && loss <= 50)) { showError('Frame loss must be between 0 and 50 %.'); return; }
  if (!(Number.isInteger(seed) && seed >= 0 && seed <= 4294967295)) { showError('The loss seed must be a whole number from 0 to 4294967295.'); return; }
  state.running = true;
  state.runStarted = performance.now();
  $('encode').disabled = true;
  $('cancel').disabled = false;
  $('progress').value = 0;
  document.body.dataset.done = '';
  // The worker gets a copy: the input stays here for further runs.
  const samples = state.input.samples.slice();
  worker.postMessage({ type: 'run', samples, sampleRate: state.input.sampleRate, channels: state.input.channels,
    variant: Number($('variant').value), profile: Number($('profile').value), lossPercent: loss, seed }, [samples.buffer]);
}

function endRun(ok) {
  state.running = false;
  $('encode').disabled = !state.input;
  $('cancel').disabled = true;
  if (!ok) $('progress').value = 0;
}

function cancelRun() {
  if (!state.running) return;
  worker.terminate();
  for (const [id, p] of pending) { pending.delete(id); p.reject(new Error('cancelled')); }
  startWorker();
  endRun(false);
  setStatus('Cancelled.');
}

function finishRun(r) {
  endRun(true);
  state.result = r;
  const v = state.catalogue[r.variant];
  $('progress').value = 1;
  const seconds = r.original.length / v.channels / v.sampleRate;
  setStatus(`Done: ${duration(seconds)} coded in ${((performance.now() - state.runStarted) / 1000).toFixed(2)} s.`);
  showFigures(r, v, seconds);
  player.setSignals(r.original, r.decoded, v.channels, v.sampleRate);
  state.selection = null;
  $('loop').checked = false;
  const match = 20 * Math.log10(player.matchGain);
  $('level-note').textContent = `Levels matched: the decoded sound plays ${match >= 0 ? '+' : ''}${match.toFixed(2)} dB to equal the original's RMS. The difference is decoded − original, before matching.`;
  $('play').disabled = false;
  drawSpectra();
  drawBands(r.compare.bands);
  document.body.dataset.done = '1';
  window.qarPage.result = { compare: r.compare, variant: r.variant, profile: r.profile, blocks: r.blocks, lost: r.lost };
}

function fmt(x, digits, unit = '') { return x === null || x === undefined || !Number.isFinite(x) ? 'n/a' : `${x.toFixed(digits)}${unit}`; }

function showFigures(r, v, seconds) {
  const c = r.compare;
  const rows = [
    ['Variant', `${v.fourCc} (${v.variantCode}), profile ${PROFILE_NAMES[r.profile]}`],
    ['Bit rate', `${(v.bitRate / 1000).toFixed(3)} kbit/s (${v.bitsPerFrame} bits per ${v.samplesPerFrame}-sample frame)`],
    ['.qar size', `${r.qarFile.length.toLocaleString('en')} bytes, ${r.blocks} frames`],
    ['Codec delay', `${v.codecDelay} samples (${(1000 * v.codecDelay / v.sampleRate).toFixed(1)} ms), removed in the WAV`],
    ['Frames lost', r.lossPercent > 0 ? `${r.lost} of ${r.blocks} (${r.lossPercent} %)` : 'none'],
    ['Speed', `encode ${(seconds * 1000 / r.encodeMs).toFixed(1)}× real time, decode ${(seconds * 1000 / r.decodeMs).toFixed(1)}×`],
    ['SNR', fmt(c.snr_db, 2, ' dB')],
    ['Segmental SNR', fmt(c.segmental_snr_db, 2, ' dB')],
    ['NMR', fmt(c.nmr_db, 2, ' dB')],
    ['Audible frames', `${fmt(c.audible_frames_percent, 1, ' %')} of ${c.frames}`],
    ['NMR per channel', c.channel_nmr_db.map((x) => fmt(x, 2, ' dB')).join(', ') || 'n/a'],
    ['Alignment delay', `${c.delay} samples`],
  ];
  const table = $('figure-table');
  table.innerHTML = '';
  for (const [k, val] of rows) {
    const tr = table.insertRow();
    tr.insertCell().textContent = k;
    tr.insertCell().textContent = val;
  }
  for (const u of state.urls) URL.revokeObjectURL(u);
  const base = (state.input.name || 'input').replace(/\.[^.]*$/, '') + `.${v.fourCc}`;
  const qarUrl = URL.createObjectURL(new Blob([r.qarFile], { type: 'application/octet-stream' }));
  const wavUrl = URL.createObjectURL(new Blob([r.wavFile], { type: 'audio/wav' }));
  state.urls = [qarUrl, wavUrl];
  Object.assign($('download-qar'), { href: qarUrl, download: `${base}.qar` });
  Object.assign($('download-wav'), { href: wavUrl, download: `${base}.decoded.wav` });
  $('download-qar').textContent = `Download .qar (${(r.qarFile.length / 1024).toFixed(1)} KiB)`;
  $('download-wav').textContent = `Download decoded WAV (${(r.wavFile.length / 1024).toFixed(0)} KiB)`;
  $('figures').hidden = false;
}

// ---- drawing --------------------------------------------------------------------------------

// A dark-to-bright palette (black, violet, orange, pale yellow) for levels from FLOOR_DB to 0 dB.
const PALETTE = (() => {
  const stops = [[0, 0, 0, 0], [0.3, 60, 15, 110], [0.55, 180, 45, 100], [0.8, 250, 150, 40], [1, 255, 250, 200]];
  const lut = new Uint8Array(256 * 3);
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 0;
    while (k < stops.length - 2 && t > stops[k + 1][0]) k++;
    const [t0, ...a] = stops[k], [t1, ...b] = stops[k + 1];
    const f = (t - t0) / (t1 - t0);
    for (let j = 0; j < 3; j++) lut[i * 3 + j] = Math.round(a[j] + (b[j] - a[j]) * f);
  }
  return lut;
})();

function spectrumImage(s) {
  const canvas = document.createElement('canvas');
  canvas.width = s.columns;
  canvas.height = s.bins;
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(s.columns, s.bins);
  for (let c = 0; c < s.columns; c++) {
    for (let b = 0; b < s.bins; b++) {
      const v = s.data[c * s.bins + b];
      const p = ((s.bins - 1 - b) * s.columns + c) * 4;
      img.data[p] = PALETTE[v * 3]; img.data[p + 1] = PALETTE[v * 3 + 1]; img.data[p + 2] = PALETTE[v * 3 + 2]; img.data[p + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  return canvas;
}

function fitCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr)), h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  return dpr;
}

let images = null;
function drawSpectra() {
  const r = state.result;
  if (!r) return;
  if (!images || images.result !== r) images = { result: r, list: r.spectra.map(spectrumImage) };
  ['original', 'decoded', 'difference'].forEach((name, i) => {
    const canvas = $(`spectrum-${name}`);
    const dpr = fitCanvas(canvas);
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(images.list[i], 0, 0, canvas.width, canvas.height);
    // Frequency ticks every kHz step that leaves room for the labels.
    const nyquist = r.spectra[i].sampleRate / 2;
    const step = nyquist > 12000 ? 5000 : nyquist > 6000 ? 2000 : 1000;
    ctx.fillStyle = 'rgba(255,255,255,0.75)';
    ctx.font = `${10 * dpr}px system-ui, sans-serif`;
    for (let f = step; f < nyquist; f += step) {
      const y = canvas.height * (1 - f / nyquist);
      ctx.fillRect(0, y, 5 * dpr, 1);
      ctx.fillText(`${f / 1000} kHz`, 7 * dpr, y + 4 * dpr);
    }
  });
  drawTimeAxis();
  drawOverlays();
}

function drawTimeAxis() {
  const canvas = $('time-axis');
  const dpr = fitCanvas(canvas);
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const total = player.duration;
  if (!total) return;
  const targets = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300];
  const step = targets.find((s) => (canvas.width / dpr) * s / total >= 70) || 600;
  ctx.fillStyle = '#9aa5b1';
  ctx.font = `${11 * dpr}px system-ui, sans-serif`;
  for (let t = 0; t <= total + 1e-9; t += step) {
    const x = (t / total) * canvas.width;
    ctx.fillRect(x, 0, 1, 5 * dpr);
    const label = step < 1 ? t.toFixed(1) : duration(t).replace(/\.000$/, '');
    ctx.fillText(label + (t === 0 ? ' s' : ''), Math.min(x + 2 * dpr, canvas.width - 40 * dpr), 16 * dpr);
  }
}

function drawOverlays() {
  const total = player.duration;
  for (const name of SOURCES) {
    const canvas = $(`over-${name}`);
    fitCanvas(canvas);
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!total) continue;
    const sel = state.selection;
    if (sel) {
      const x0 = (sel.start / total) * canvas.width, x1 = (sel.end / total) * canvas.width;
      ctx.fillStyle = 'rgba(79,179,255,0.22)';
      ctx.fillRect(x0, 0, x1 - x0, canvas.height);
      ctx.fillStyle = 'rgba(79,179,255,0.9)';
      ctx.fillRect(x0, 0, 2, canvas.height);
      ctx.fillRect(x1 - 2, 0, 2, canvas.height);
    }
    const x = (player.position() / total) * canvas.width;
    ctx.fillStyle = name === player.source ? '#ffffff' : 'rgba(255,255,255,0.5)';
    ctx.fillRect(x - 1, 0, 2, canvas.height);
  }
  $('clock').textContent = duration(player.position());
}

function drawBands(bands) {
  const fig = $('bands-figure');
  fig.hidden = !bands || bands.length === 0;
  if (fig.hidden) return;
  const canvas = $('bands');
  const dpr = fitCanvas(canvas);
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  const values = bands.map((b) => (Number.isFinite(b.nmr_db) ? b.nmr_db : -40));
  const top = Math.max(10, Math.ceil(Math.max(...values) / 10) * 10), bottom = Math.min(-30, Math.floor(Math.min(...values) / 10) * 10);
  const left = 40 * dpr, right = W - 8 * dpr, up = 8 * dpr, down = H - 30 * dpr;
  const y = (db) => up + ((top - db) / (top - bottom)) * (down - up);
  ctx.font = `${10 * dpr}px system-ui, sans-serif`;
  ctx.fillStyle = '#9aa5b1';
  ctx.strokeStyle = '#2c3540';
  for (let db = bottom; db <= top; db += 10) {
    ctx.beginPath(); ctx.moveTo(left, y(db)); ctx.lineTo(right, y(db)); ctx.stroke();
    ctx.fillText(`${db} dB`, 2 * dpr, y(db) + 3 * dpr);
  }
  const bw = (right - left) / bands.length;
  bands.forEach((b, i) => {
    const v = values[i];
    ctx.fillStyle = v > 0 ? '#ff8f6b' : '#4fb3ff';
    const y0 = y(Math.max(bottom, Math.min(top, v))), y1 = y(0);
    ctx.fillRect(left + i * bw + 1, Math.min(y0, y1), Math.max(1, bw - 2), Math.abs(y1 - y0));
  });
  ctx.strokeStyle = '#e6e9ec';
  ctx.beginPath(); ctx.moveTo(left, y(0)); ctx.lineTo(right, y(0)); ctx.stroke();
  ctx.fillStyle = '#9aa5b1';
  const every = Math.ceil(bands.length / ((right - left) / (38 * dpr)));
  bands.forEach((b, i) => {
    if (i % every) return;
    const f = (b.low_hz + b.high_hz) / 2;
    ctx.fillText(f >= 1000 ? `${(f / 1000).toFixed(1)}k` : `${Math.round(f)}`, left + i * bw, H - 16 * dpr);
  });
  ctx.fillText('band centre, Hz', left, H - 3 * dpr);
}

// ---- interaction ----------------------------------------------------------------------------

function syncTransport() {
  $('play').textContent = player.playing ? '❚❚ Pause' : '▶ Play';
  for (const name of SOURCES) $(`src-${name}`).setAttribute('aria-checked', String(player.source === name));
  document.body.dataset.source = player.source;
}
player.onchange = syncTransport;

function setSelection(sel) {
  state.selection = sel && sel.end - sel.start > 0.01 ? sel : null;
  if (!state.selection) $('loop').checked = false;
  player.setLoop($('loop').checked ? state.selection : null);
  drawOverlays();
}

function attachSpectrumPointer(canvas) {
  let anchor = null;
  const timeAt = (e) => {
    const rect = canvas.getBoundingClientRect();
    return Math.max(0, Math.min(1, (e.clientX - rect.left) / rect.width)) * player.duration;
  };
  canvas.addEventListener('pointerdown', (e) => {
    if (!player.duration) return;
    anchor = { t: timeAt(e), x: e.clientX };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!anchor) return;
    if (Math.abs(e.clientX - anchor.x) < 4) return;
    const t = timeAt(e);
    state.selection = { start: Math.min(anchor.t, t), end: Math.max(anchor.t, t) };
    drawOverlays();
  });
  canvas.addEventListener('pointerup', (e) => {
    if (!anchor) return;
    const moved = Math.abs(e.clientX - anchor.x) >= 4;
    const t = timeAt(e);
    if (moved) {
      $('loop').checked = true;
      setSelection({ start: Math.min(anchor.t, t), end: Math.max(anchor.t, t) });
    } else {
      player.seek(t);
    }
    anchor = null;
    drawOverlays();
  });
}

function markRegion(edge) {
  const t = player.position();
  const sel = state.selection || { start: 0, end: player.duration };
  const next = edge === 'start' ? { start: t, end: Math.max(t, sel.end) } : { start: Math.min(t, sel.start), end: t };
  $('loop').checked = true;
  setSelection(next);
}

function onKey(e) {
  const t = e.target;
  const typing = t && (t.tagName === 'INPUT' && t.type !== 'checkbox' && t.type !== 'file' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA');
  if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const actions = {
    ' ': () => player.toggle(),
    a: () => player.select('original'),
    b: () => player.select('decoded'),
    d: () => player.select('difference'),
    l: () => { if (state.selection) { $('loop').checked = !$('loop').checked; setSelection(state.selection); } },
    Escape: () => setSelection(null),
    // Marking a region from the keyboard: [ sets its start, ] its end, at the play position.
    '[': () => markRegion('start'),
    ']': () => markRegion('end'),
    ArrowLeft: () => player.seek(player.position() - (e.shiftKey ? 5 : 1)),
    ArrowRight: () => player.seek(player.position() + (e.shiftKey ? 5 : 1)),
  };
  if (!actions[key] || !state.result) return;
  e.preventDefault();
  if (e.type === 'keydown' && !e.repeat) actions[key]();
}

function animate() {
  if (state.result) drawOverlays();
  requestAnimationFrame(animate);
}

function init() {
  $('demo').disabled = true;
  $('file').addEventListener('change', (e) => {
    const file = e.target.files[0];
    e.target.value = '';  // choosing the same file again is a new choice
    openFile(file);
  });
  $('demo').addEventListener('click', () => openDemo().catch((err) => showError(err.message)));
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => { e.preventDefault(); drop.classList.remove('over'); openFile(e.dataTransfer.files[0]); });
  drop.addEventListener('keydown', (e) => { if (e.key === 'Enter') $('file').click(); });
  // Files dropped anywhere else would make the browser navigate away from the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  $('variant').addEventListener('change', showSuits);
  $('encode').addEventListener('click', runCoding);
  $('cancel').addEventListener('click', cancelRun);
  $('play').addEventListener('click', () => player.toggle());
  for (const name of SOURCES) $(`src-${name}`).addEventListener('click', () => player.select(name));
  $('diff-gain').addEventListener('change', (e) => player.setDifferenceGain(Number(e.target.value)));
  $('loop').addEventListener('change', () => {
    if (!state.selection) $('loop').checked = false;
    player.setLoop($('loop').checked ? state.selection : null);
  });
  for (const name of SOURCES) attachSpectrumPointer($(`over-${name}`));
  document.addEventListener('keydown', onKey);
  document.addEventListener('keyup', onKey);
  window.addEventListener('resize', () => { drawSpectra(); if (state.result) drawBands(state.result.compare.bands); });
  syncTransport();
  startWorker();
  requestAnimationFrame(animate);
}

// For the browser test and the curious: the page's state and player.
window.qarPage = { state, player, openFile, useInput };
init();
