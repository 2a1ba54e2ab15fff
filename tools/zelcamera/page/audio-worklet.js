// The player, on the audio thread: a queue of the listened samples, played at the context's rate
// (the array's). A jitter buffer: it starts once the queue holds TARGET seconds, and when the
// queue runs dry while playing it counts an underrun and fills up again. A queue that stays above
// HIGH for a whole second (the array's clock a little faster than the sound card's) is trimmed
// back to TARGET; bursts of late chunks are left alone.
'use strict';

const TARGET = 0.09;
const HIGH = 0.12;
const LIMIT = 0.5;  // more than this queued, however briefly, is trimmed at once

class ZelPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.target = Math.round(TARGET * sampleRate);
    this.high = Math.round(HIGH * sampleRate);
    this.limit = Math.round(LIMIT * sampleRate);
    this.chunks = [];  // Float32Arrays; the first is read from `offset`
    this.offset = 0;
    this.queued = 0;
    this.state = 'idle';  // idle: no stream; filling; playing
    this.underruns = 0;
    this.trimmed = 0;
    this.lowest = Infinity;  // the queue's lowest level over the current second
    this.counted = 0;        // frames played in the current second
    this.port.onmessage = (event) => this.take(event.data);
  }

  take(m) {
    if (m.type === 'pause' || m.reset) this.flush();
    if (m.type === 'pause') return;
    if (this.state === 'idle') this.state = 'filling';
    if (m.gap > 0) this.append(new Float32Array(m.gap));  // the stream's lost stretch, as silence
    this.append(m.samples);
    if (this.queued > this.limit) this.drop(this.queued - this.target);
    this.port.postMessage({ ack: m.arrival, queued: this.queued });
  }

  append(samples) {
    if (samples.length === 0) return;
    this.chunks.push(samples);
    this.queued += samples.length;
  }

  flush() {
    this.chunks = [];
    this.offset = 0;
    this.queued = 0;
    this.state = 'idle';
    this.lowest = Infinity;
    this.counted = 0;
  }

  drop(count) {
    this.trimmed += count;
    while (count > 0 && this.chunks.length) {
      const left = this.chunks[0].length - this.offset;
      const n = Math.min(left, count);
      this.offset += n;
      this.queued -= n;
      count -= n;
      if (this.offset === this.chunks[0].length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
  }

  // Copies up to out.length queued samples into out; returns how many.
  read(out) {
    let k = 0;
    while (k < out.length && this.chunks.length) {
      const chunk = this.chunks[0];
      const n = Math.min(out.length - k, chunk.length - this.offset);
      out.set(chunk.subarray(this.offset, this.offset + n), k);
      k += n;
      this.offset += n;
      if (this.offset === chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    this.queued -= k;
    return k;
  }

  // Over each second of playing, the queue's lowest level: above HIGH all along is excess.
  watchDrift(frames) {
    this.lowest = Math.min(this.lowest, this.queued);
    this.counted += frames;
    if (this.counted < sampleRate) return;
    if (this.lowest > this.high) this.drop(this.lowest - this.target);
    this.lowest = Infinity;
    this.counted = 0;
  }

  process(inputs, outputs) {
    const channels = outputs[0];
    const out = channels[0];
    if (this.state === 'filling' && this.queued >= this.target) this.state = 'playing';
    if (this.state !== 'playing') {
      out.fill(0);
    } else {
      const got = this.read(out);
      if (got < out.length) {
        out.fill(0, got);
        this.underruns += 1;
        this.state = 'filling';
        this.port.postMessage({ underruns: this.underruns });
      } else {
        this.watchDrift(out.length);
      }
    }
    for (let c = 1; c < channels.length; c++) channels[c].set(out);
    return true;
  }
}

registerProcessor('zel-player', ZelPlayer);
