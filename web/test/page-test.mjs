// Headless-browser test of the listening page: serves web/ on 127.0.0.1, drives the system
// chromium through puppeteer-core, and checks the page against the native command-line tool:
// the same .qar bytes, the same decoded WAV (so the same PCM), the same `qar compare` figures,
// A/B switching that keeps the play position, cancelling, clear input errors. Screenshots go
// to the output directory.
//   node page-test.mjs --qar build-tests/cli/qar [--out DIR] [--browser /usr/bin/chromium]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '..');
const opts = { qar: 'build-tests/cli/qar', out: null, browser: '/usr/bin/chromium' };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const qar = path.resolve(opts.qar);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qar-web-test-'));
const out = path.resolve(opts.out || work);
fs.mkdirSync(out, { recursive: true });

let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? `: ${detail}` : ''}`);
  if (!ok) failures++;
  return ok;
}

// ---- test signals -------------------------------------------------------------------------

// A repeatable mixture the codec has to work for: a gliding harmonic tone, noise bursts with
// sharp onsets, a click train, and (in stereo) channels that differ.
function testSignal(rate, channels, seconds, seed) {
  let s = seed >>> 0;
  const random = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296) * 2 - 1;
  const n = Math.round(rate * seconds);
  const pcm = new Int16Array(n * channels);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const f0 = 140 + 90 * t / seconds + 6 * Math.sin(2 * Math.PI * 5 * t);
    phase += (2 * Math.PI * f0) / rate;
    let tone = 0;
    for (let h = 1; h <= 12 && h * f0 < rate / 2; h++) tone += Math.sin(h * phase) / h;
    const burst = (t % 0.5) < 0.12 ? random() * Math.exp(-((t % 0.5) * 25)) : 0;
    const click = i % Math.round(rate * 0.37) < 3 ? 0.6 : 0;
    for (let c = 0; c < channels; c++) {
      const pan = channels === 2 ? (c === 0 ? 0.8 : 0.45) : 0.6;
      const x = 0.25 * pan * tone + 0.35 * burst * (c === 0 ? 1 : 0.5) + click * (c === channels - 1 ? 1 : 0.3) + 0.003 * random();
      pcm[i * channels + c] = Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
    }
  }
  return pcm;
}

function writeWav(file, pcm, rate, channels) {
  const b = Buffer.alloc(44 + pcm.length * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + pcm.length * 2, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(channels, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * 2, 28); b.writeUInt16LE(channels * 2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(pcm.length * 2, 40);
  for (let i = 0; i < pcm.length; i++) b.writeInt16LE(pcm[i], 44 + 2 * i);
  fs.writeFileSync(file, b);
}

function run(args) { return execFileSync(qar, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }); }

// ---- static server ------------------------------------------------------------------------

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.png': 'image/png' };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const file = path.normalize(path.join(webRoot, decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname)));
  if (!file.startsWith(webRoot + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404).end('not found');
    return;
  }
  res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}/`;
console.log(`serving ${webRoot} at ${base}`);

// ---- browser ------------------------------------------------------------------------------

const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qar-web-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profileDir}`];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: opts.browser, args, headless: true, defaultViewport: { width: 1280, height: 900 } });
const page = await browser.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });

async function fetchDownload(selector) {
  const b64 = await page.$eval(selector, async (a) => {
    const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  });
  return Buffer.from(b64, 'base64');
}

async function loadFile(file) {
  await page.evaluate(() => { delete document.body.dataset.input; });
  const input = await page.$('#file');
  await input.uploadFile(file);
}

async function encodeInPage({ variant, profile, loss, seed }) {
  if (variant !== undefined) await page.select('#variant', String(variant));
  await page.select('#profile', String(profile));
  await page.$eval('#loss', (e, v) => { e.value = v; }, String(loss));
  await page.$eval('#seed', (e, v) => { e.value = v; }, String(seed));
  await page.evaluate(() => { document.body.dataset.done = ''; });
  await page.click('#encode');
  await page.waitForSelector('body[data-done="1"]', { timeout: 180000 });
}

function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// One input through the page and through the tool; every output compared.
async function compareWithTool(name, { rate, channels, seconds, seed, variant, profile, loss, lossSeed }) {
  const wav = path.join(work, `${name}.wav`);
  writeWav(wav, testSignal(rate, channels, seconds, seed), rate, channels);
  await loadFile(wav);
  await page.waitForSelector('body[data-input="1"]', { timeout: 20000 });
  const preselected = Number(await page.$eval('#variant', (e) => e.value));
  const verbose = spawnSync(qar, ['encode', wav, path.join(work, `${name}.auto.qar`), '-v', '-f'], { encoding: 'utf8' });
  const chosen = (verbose.stdout + verbose.stderr).match(/chose variant (\S+)/);
  const toolsChoice = chosen ? await page.evaluate((fourCc) => window.qarPage.state.catalogue.find((v) => v.fourCc === fourCc)?.index, chosen[1]) : undefined;
  check(preselected === toolsChoice, `${name}: the page preselects the variant qar encode chooses`, `page ${preselected}, tool ${chosen && chosen[1]}`);

  await encodeInPage({ variant, profile, loss, seed: lossSeed });
  const v = variant ?? preselected;
  const pageQar = await fetchDownload('#download-qar');
  const pageWav = await fetchDownload('#download-wav');
  const pageCompare = await page.evaluate(() => window.qarPage.result.compare);
  fs.writeFileSync(path.join(work, `${name}.page.qar`), pageQar);
  fs.writeFileSync(path.join(work, `${name}.page.wav`), pageWav);

  const profileName = { 0: 'reference', 1: 'tuned', 2: 'tuned' }[profile];
  const encodeArgs = ['encode', wav, path.join(work, `${name}.tool.qar`), '--variant', String(v), '-f', '--profile', profileName];
  if (profile === 2) encodeArgs.splice(encodeArgs.indexOf('--profile'), 2, '--best');
  run(encodeArgs);
  const lossArgs = loss > 0 ? ['--loss', String(loss), '--seed', String(lossSeed)] : [];
  run(['decode', path.join(work, `${name}.tool.qar`), path.join(work, `${name}.tool.wav`), '-f', ...lossArgs]);
  // The same stream decoded natively: the WebAssembly decoder must give the same PCM.
  run(['decode', path.join(work, `${name}.page.qar`), path.join(work, `${name}.native-of-page.wav`), '-f', ...lossArgs]);
  const toolQar = fs.readFileSync(path.join(work, `${name}.tool.qar`));
  const toolWav = fs.readFileSync(path.join(work, `${name}.tool.wav`));
  const nativeOfPage = fs.readFileSync(path.join(work, `${name}.native-of-page.wav`));

  const label = `${name} (variant ${v}, profile ${profileName}${profile === 2 ? ' best' : ''}, loss ${loss} %)`;
  let d = firstDifference(pageWav, nativeOfPage);
  check(d < 0, `${label}: WebAssembly decode of the stream equals the native decode, bit for bit`, d < 0 ? `${(pageWav.length - 44) / 2} samples` : `first difference at byte ${d}`);
  d = firstDifference(pageQar, toolQar);
  check(d < 0, `${label}: .qar download equals qar encode's file`, d < 0 ? `${pageQar.length} bytes` : `first difference at byte ${d} of ${toolQar.length}`);
  d = firstDifference(pageWav, toolWav);
  check(d < 0, `${label}: decoded WAV download equals qar decode's file`, d < 0 ? `${pageWav.length} bytes` : `first difference at byte ${d} of ${toolWav.length}`);
  const toolCompare = JSON.parse(run(['compare', wav, path.join(work, `${name}.tool.wav`), '--json', '--bands']));
  const same = JSON.stringify(toolCompare) === JSON.stringify(pageCompare);
  check(same, `${label}: compare figures equal qar compare --json --bands`,
    same ? `NMR ${pageCompare.nmr_db} dB, SNR ${pageCompare.snr_db} dB, ${pageCompare.bands.length} bands`
      : `page ${JSON.stringify(pageCompare).slice(0, 300)} tool ${JSON.stringify(toolCompare).slice(0, 300)}`);
}

async function playerState() {
  return page.evaluate(() => {
    const p = window.qarPage.player;
    return { position: p.position(), now: p.context.currentTime, startTime: p.startTime, source: p.source, playing: p.playing, state: p.context.state };
  });
}

try {
  await page.goto(base);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  check(true, 'the page loads the WebAssembly codec');

  // Two variants: 44.1 kHz stereo preselected with the tuned profile; 16 kHz mono with the
  // reference profile and lost frames concealed.
  await compareWithTool('music44', { rate: 44100, channels: 2, seconds: 3, seed: 11, profile: 1, loss: 0, lossSeed: 1 });

  // A/B switching keeps the position: the three signals run together and only gains move.
  await page.click('#play');
  await new Promise((r) => setTimeout(r, 600));
  const before = await playerState();
  check(before.playing && before.state === 'running' && before.position > 0.2, 'playback runs', `position ${before.position.toFixed(3)} s, context ${before.state}`);
  await page.keyboard.press('b');
  const afterB = await playerState();
  const drift = afterB.position - before.position - (afterB.now - before.now);
  check(afterB.source === 'decoded' && afterB.startTime === before.startTime && Math.abs(drift) < 1e-6,
    'B switches to the decoded sound at the same position', `position ${before.position.toFixed(3)} -> ${afterB.position.toFixed(3)} s, drift ${drift.toExponential(1)} s`);
  await page.keyboard.press('d');
  await page.keyboard.press('a');
  const afterA = await playerState();
  check(afterA.source === 'original' && afterA.startTime === before.startTime, 'D and A switch without restarting');
  await page.keyboard.press(' ');
  const paused = await playerState();
  check(!paused.playing, 'space pauses');
  // A region from the keyboard: [ at the position, 1 s on, ].
  await page.keyboard.press('ArrowLeft');
  const p0 = (await playerState()).position;
  await page.keyboard.press('[');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press(']');
  const keyLoop = await page.evaluate(() => window.qarPage.player.loop);
  check(keyLoop && Math.abs(keyLoop.start - p0) < 1e-9 && Math.abs(keyLoop.end - p0 - 1) < 1e-9,
    'arrows move by 1 s and [ ] mark a region', keyLoop ? `${keyLoop.start.toFixed(3)}-${keyLoop.end.toFixed(3)} s` : 'none');
  await page.keyboard.press('Escape');

  // A selected region, looped: the screenshot shows it.
  const box = await (await page.$('#over-decoded')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.35, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const loop = await page.evaluate(() => window.qarPage.player.loop);
  check(loop && loop.start > 0.9 && loop.end < 1.8, 'dragging selects a loop region', loop ? `${loop.start.toFixed(2)}-${loop.end.toFixed(2)} s` : 'none');
  await page.keyboard.press('b');
  await page.screenshot({ path: path.join(out, 'web-page.png') });

  // Input at another rate: the page converts it. Sines below the output's Nyquist frequency
  // must come through unchanged, one above it must go.
  const rate48 = path.join(work, 'sines48.wav');
  const n48 = 96000, sines = new Int16Array(2 * n48);
  const tone = (f, a, i, r) => a * Math.sin(2 * Math.PI * f * i / r);
  for (let i = 0; i < n48; i++) {
    sines[2 * i] = Math.round(32767 * (tone(1000, 0.5, i, 48000) + tone(23000, 0.3, i, 48000)));
    sines[2 * i + 1] = Math.round(32767 * tone(18000, 0.5, i, 48000));
  }
  writeWav(rate48, sines, 48000, 2);
  await loadFile(rate48);
  await page.waitForSelector('body[data-input="1"]', { timeout: 20000 });
  await encodeInPage({ variant: 14, profile: 1, loss: 0, seed: 1 });
  const conv = await page.evaluate(() => {
    const o = window.qarPage.state.result.original;
    const n = o.length / 2, tone = (f, a, i) => a * Math.sin(2 * Math.PI * f * i / 44100);
    let e0 = 0, e1 = 0, count = 0;
    // Away from the ends, where the filter sees the signal's edges.
    for (let i = 2000; i < n - 2000; i++, count++) {
      e0 += (o[2 * i] - tone(1000, 0.5, i)) ** 2;
      e1 += (o[2 * i + 1] - tone(18000, 0.5, i)) ** 2;
    }
    return { frames: n, left: 10 * Math.log10(e0 / count / 0.125), right: 10 * Math.log10(e1 / count / 0.125) };
  });
  check(conv.frames === 88200, 'a 48 kHz input converts to exactly the 44.1 kHz length', `${conv.frames} frames`);
  check(conv.left < -70 && conv.right < -70, 'the page resampler keeps the pass band and removes what would fold back',
    `error ${conv.left.toFixed(1)} dB (1 kHz with 23 kHz removed), ${conv.right.toFixed(1)} dB (18 kHz), relative to the tones`);

  await compareWithTool('speech16', { rate: 16000, channels: 1, seconds: 4, seed: 5, variant: 2, profile: 0, loss: 5, lossSeed: 7 });

  // Stereo input to a mono variant: the tool's own mix, so the tool's bytes again.
  const stereo16 = path.join(work, 'stereo16.wav');
  writeWav(stereo16, testSignal(16000, 2, 2, 9), 16000, 2);
  await loadFile(stereo16);
  await page.waitForSelector('body[data-input="1"]', { timeout: 20000 });
  await encodeInPage({ variant: 2, profile: 1, loss: 0, seed: 1 });
  run(['encode', stereo16, path.join(work, 'stereo16.qar'), '--variant', '2', '-f']);
  run(['decode', path.join(work, 'stereo16.qar'), path.join(work, 'stereo16.tool.wav'), '-f']);
  for (const [selector, file] of [['#download-qar', 'stereo16.qar'], ['#download-wav', 'stereo16.tool.wav']]) {
    const got = await fetchDownload(selector);
    const d = firstDifference(got, fs.readFileSync(path.join(work, file)));
    check(d < 0, `stereo input, mono variant: ${selector.slice(10)} download equals the tool's file`, d < 0 ? `${got.length} bytes` : `first difference at byte ${d}`);
  }

  // Compressed input: the browser decodes it at the file's own rate (read from its header).
  for (const ext of ['flac', 'ogg', 'opus']) {
    const file = path.join(work, `speech16.tool.${ext}`);
    run(['decode', path.join(work, 'speech16.tool.qar'), file, '-f']);
    await loadFile(file);
    await page.waitForSelector('body[data-input="1"]', { timeout: 20000 });
    const got = await page.evaluate((withSamples) => {
      const i = window.qarPage.state.input;
      return { rate: i.sampleRate, channels: i.channels, frames: i.frames, format: i.format,
        samples: withSamples ? Array.from(i.samples) : null };
    }, ext === 'flac');
    const expectRate = ext === 'opus' ? 48000 : 16000;
    check(got.rate === expectRate && got.channels === 1, `a .${ext} file is decoded at its own rate`, `${got.format}, ${got.rate} Hz, ${got.frames} frames`);
    if (ext === 'flac') {
      run(['decode', path.join(work, 'speech16.tool.qar'), path.join(work, 'speech16.noloss.wav'), '-f']);
      const decoded = fs.readFileSync(path.join(work, 'speech16.noloss.wav'));
      let bad = got.frames === 64000 ? -1 : 0;
      for (let i = 0; bad < 0 && i < 64000; i++) if (got.samples[i] !== decoded.readInt16LE(44 + 2 * i) / 32768) bad = i;
      check(bad < 0, 'a 16-bit FLAC file reads as the same samples as its WAV',
        bad < 0 ? '' : `sample ${bad}: ${got.samples[bad]} vs ${decoded.readInt16LE(44 + 2 * bad) / 32768}`);
      await encodeInPage({ variant: 2, profile: 1, loss: 0, seed: 1 });
      const pageQar = await fetchDownload('#download-qar');
      run(['encode', file, path.join(work, 'speech16.flac.qar'), '--variant', '2', '-f']);
      const d = firstDifference(pageQar, fs.readFileSync(path.join(work, 'speech16.flac.qar')));
      check(d < 0, 'FLAC input: .qar download equals qar encode\'s file', d < 0 ? `${pageQar.length} bytes` : `first difference at byte ${d}`);
    }
  }

  // MP3 (from Debian's lame): the rate comes from the first frame header, after an ID3 tag.
  const mp3 = path.join(work, 'speech22.mp3');
  const wav22 = path.join(work, 'speech22.wav');
  writeWav(wav22, testSignal(22050, 1, 2, 4), 22050, 1);
  execFileSync('lame', ['--quiet', '--add-id3v2', '--tt', 'qar test', wav22, mp3]);
  await loadFile(mp3);
  await page.waitForSelector('body[data-input="1"]', { timeout: 20000 });
  const mp3Input = await page.evaluate(() => ({ rate: window.qarPage.state.input.sampleRate, variant: document.getElementById('variant').value }));
  check(mp3Input.rate === 22050 && mp3Input.variant === '3', 'an MP3 file is decoded at its own rate, and its variant preselected',
    `${mp3Input.rate} Hz, variant ${mp3Input.variant}`);

  // The rest of the catalogue, each variant at its own rate and channel count: a maths
  // function that rounded differently in WebAssembly would show here first.
  const catalogue = await page.evaluate(() => window.qarPage.state.catalogue);
  for (const v of catalogue) {
    if (v.index === 14 || v.index === 2) continue;  // coded above
    await compareWithTool(`v${v.index}`, { rate: v.sampleRate, channels: v.channels, seconds: 1.5, seed: 20 + v.index,
      variant: v.index, profile: v.index % 2, loss: v.index % 3 === 0 ? 10 : 0, lossSeed: v.index });
  }

  // Clear errors: a file that is no audio, and a channel count the page does not take.
  const junk = path.join(work, 'junk.mp3');
  fs.writeFileSync(junk, Buffer.from(Array.from({ length: 4000 }, (_, i) => (i * 7919) & 255)));
  await loadFile(junk);
  await page.waitForFunction(() => !document.getElementById('error').hidden, { timeout: 20000 });
  let message = await page.$eval('#error', (e) => e.textContent);
  check(/not an audio file/.test(message), 'an unreadable file gets a clear error', message);
  const wide = path.join(work, 'ten-channels.wav');
  writeWav(wide, new Int16Array(10 * 800), 8000, 10);
  await loadFile(wide);
  await page.waitForFunction(() => /channels/.test(document.getElementById('error').textContent), { timeout: 20000 });
  message = await page.$eval('#error', (e) => e.textContent);
  check(/10 channels/.test(message), 'an unsupported channel count gets a clear error', message);

  // A long input: the page stays responsive while the worker codes, and cancelling stops it.
  const long = path.join(work, 'long.wav');
  writeWav(long, testSignal(44100, 2, 40, 3), 44100, 2);
  await loadFile(long);
  await page.waitForSelector('body[data-input="1"]', { timeout: 30000 });
  await page.select('#profile', '2');
  await page.evaluate(() => { document.body.dataset.done = ''; });
  await page.click('#encode');
  await page.waitForFunction(() => document.getElementById('progress').value > 0.02, { timeout: 60000 });
  const t0 = Date.now();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const frameMs = Date.now() - t0;
  check(frameMs < 500, 'the page keeps drawing while the worker codes', `${frameMs} ms for a frame`);
  await page.click('#cancel');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Cancelled.', { timeout: 5000 });
  const afterCancel = await page.evaluate(() => ({ done: document.body.dataset.done, encode: !document.getElementById('encode').disabled }));
  check(afterCancel.done !== '1' && afterCancel.encode, 'cancel stops a long encode and the page can encode again');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Cancelled.', { timeout: 5000 });

  // Phone width: the layout stacks and nothing overflows sideways.
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
  await new Promise((r) => setTimeout(r, 300));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, 'the page fits a phone-width screen', `${overflow} px wider than the screen`);
  await page.screenshot({ path: path.join(out, 'web-page-phone.png'), fullPage: false });

  check(pageErrors.length === 0, 'no script errors on the page', pageErrors.join(' | '));
} catch (err) {
  check(false, 'the test ran to the end', err.stack || String(err));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}
if (failures) console.log(`screenshots in ${out}; the test's files are kept in ${work}`);
else {
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`screenshots in ${out}`);
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
