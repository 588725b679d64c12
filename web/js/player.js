// A/B/difference playback at one position: the three signals play together from one start
// time, sample-locked, and switching only moves gains. Nothing restarts, so the position holds.

const SWITCH_SECONDS = 0.004;  // a short crossfade: no click, still instant to the ear

export const SOURCES = ['original', 'decoded', 'difference'];

export class Player {
  constructor() {
    this.context = null;
    this.buffers = null;
    this.nodes = null;
    this.source = 'original';
    this.differenceGainDb = 20;
    this.matchGain = 1;
    this.duration = 0;
    this.offset = 0;        // play position in seconds while stopped
    this.startTime = 0;     // context time at which the play position was `startOffset`
    this.startOffset = 0;
    this.loop = null;       // {start, end} in seconds, or null
    this.playing = false;
  }

  ensureContext() {
    if (!this.context) this.context = new AudioContext();
    return this.context;
  }

  // original: interleaved floats; decoded: interleaved 16-bit; both at `sampleRate`.
  setSignals(original, decoded, channels, sampleRate) {
    this.stop();
    const ctx = this.ensureContext();
    const frames = Math.min(original.length, decoded.length) / channels;
    const make = () => ctx.createBuffer(channels, Math.max(1, frames), sampleRate);
    const orig = make(), dec = make(), diff = make();
    let sumO = 0, sumD = 0;
    for (let c = 0; c < channels; c++) {
      const o = orig.getChannelData(c), d = dec.getChannelData(c), e = diff.getChannelData(c);
      for (let i = 0; i < frames; i++) {
        const x = original[i * channels + c], y = decoded[i * channels + c] / 32768;
        o[i] = x; d[i] = y; e[i] = y - x;
        sumO += x * x; sumD += y * y;
      }
    }
    // Loudness decides many blind comparisons: the decoded sound plays at the original's RMS.
    const ratio = sumD > 0 && sumO > 0 ? Math.sqrt(sumO / sumD) : 1;
    this.matchGain = Math.min(2, Math.max(0.5, ratio));
    this.buffers = { original: orig, decoded: dec, difference: diff };
    this.duration = frames / sampleRate;
    this.offset = 0;
    this.loop = null;
  }

  gainFor(name) {
    if (name !== this.source) return 0;
    if (name === 'decoded') return this.matchGain;
    if (name === 'difference') return Math.pow(10, this.differenceGainDb / 20);
    return 1;
  }

  position() {
    if (!this.playing) return this.offset;
    let t = this.startOffset + (this.context.currentTime - this.startTime);
    if (this.loop && t >= this.loop.end) {
      const span = this.loop.end - this.loop.start;
      t = this.loop.start + ((t - this.loop.start) % span);
    }
    return Math.min(t, this.duration);
  }

  play() {
    if (!this.buffers || this.playing) return;
    const ctx = this.ensureContext();
    if (ctx.state === 'suspended') ctx.resume();
    let at = this.offset >= this.duration ? 0 : this.offset;
    if (this.loop && (at < this.loop.start || at >= this.loop.end)) at = this.loop.start;
    const when = ctx.currentTime + 0.02;
    this.nodes = {};
    for (const name of SOURCES) {
      const src = ctx.createBufferSource();
      src.buffer = this.buffers[name];
      if (this.loop) {
        src.loop = true;
        src.loopStart = this.loop.start;
        src.loopEnd = this.loop.end;
      }
      const gain = ctx.createGain();
      gain.gain.value = this.gainFor(name);
      src.connect(gain).connect(ctx.destination);
      src.start(when, at);
      this.nodes[name] = { src, gain };
    }
    this.nodes.original.src.onended = () => {
      if (this.playing && !this.loop) {
        this.playing = false;
        this.offset = this.duration;
        this.nodes = null;
        this.onchange?.();
      }
    };
    this.startTime = when;
    this.startOffset = at;
    this.playing = true;
    this.onchange?.();
  }

  stop() {
    if (!this.playing) return;
    this.offset = this.position();
    this.playing = false;
    for (const name of SOURCES) {
      const n = this.nodes[name];
      n.src.onended = null;
      try { n.src.stop(); } catch (_) { /* already stopped */ }
      n.src.disconnect();
    }
    this.nodes = null;
    this.onchange?.();
  }

  toggle() { if (this.playing) this.stop(); else this.play(); }

  select(name) {
    if (!SOURCES.includes(name)) return;
    this.source = name;
    this.applyGains();
    this.onchange?.();
  }

  setDifferenceGain(db) { this.differenceGainDb = db; this.applyGains(); }

  applyGains() {
    if (!this.nodes) return;
    const now = this.context.currentTime;
    for (const name of SOURCES) {
      const g = this.nodes[name].gain.gain;
      g.cancelScheduledValues(now);
      g.setValueAtTime(g.value, now);
      g.linearRampToValueAtTime(this.gainFor(name), now + SWITCH_SECONDS);
    }
  }

  seek(seconds) {
    const was = this.playing;
    if (was) this.stop();
    this.offset = Math.max(0, Math.min(this.duration, seconds));
    if (was) this.play();
    this.onchange?.();
  }

  // A region to loop; null clears it. Restarts playback inside the region when looping.
  setLoop(region) {
    const was = this.playing;
    const pos = this.position();
    if (was) this.stop();
    this.loop = region && region.end - region.start > 0.01 ? region : null;
    // A new loop starts at its beginning unless the position already lies inside it.
    this.offset = this.loop && (pos < this.loop.start || pos >= this.loop.end) ? this.loop.start : pos;
    if (was) this.play();
  }
}
