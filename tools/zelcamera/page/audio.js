// Listening in the page: a click on the map listens there (the server beamforms toward the point
// and streams the samples as ZPCM frames on the map's WebSocket); "follow peak" listens wherever
// the peak goes. The samples go to an AudioWorklet (audio-worklet.js) that buffers them against
// the network's jitter. Browsers start sound only after a click, so the first click starts it.
// The page tells the server what it received and when each chunk reached the player's queue.
'use strict';

const zelAudio = (() => {
  const PCM_HEADER = 32;
  const REPORT_MS = 500;
  const $ = (id) => document.getElementById(id);

  const a = {
    ws: null,
    context: null,
    node: null,
    gain: null,
    starting: null,     // the promise of the player being set up
    rate: 44100,        // the array's, from the status
    z: null,            // the grid's plane, from the status
    expected: null,     // index of the next sample in the stream
    received: 0,
    underruns: 0,
    queuedSeconds: 0,
    target: null,       // "listen" as the server holds it
    point: null,        // the point listened to now
  };

  function send(message) {
    if (a.ws && a.ws.readyState === WebSocket.OPEN) a.ws.send(JSON.stringify(message));
  }

  function volume() {
    if (!a.gain) return;
    const db = Number($('volume').value);
    a.gain.gain.value = $('mute').checked ? 0 : Math.pow(10, db / 20);
  }

  function showVolume() {
    const db = Number($('volume').value);
    $('volume-db').textContent = `${db > 0 ? '+' : ''}${db} dB`;
    volume();
  }

  // Sets up the player once, inside the click that asked for sound.
  function startSound() {
    if (a.starting) return a.starting;
    a.starting = (async () => {
      a.context = new AudioContext({ sampleRate: a.rate, latencyHint: 'interactive' });
      await a.context.audioWorklet.addModule('audio-worklet.js');
      a.node = new AudioWorkletNode(a.context, 'zel-player', { outputChannelCount: [1] });
      a.gain = a.context.createGain();
      a.node.connect(a.gain).connect(a.context.destination);
      a.node.port.onmessage = (event) => fromPlayer(event.data);
      volume();
      await a.context.resume();
      send({ play: true });
    })();
    a.starting.catch((e) => {
      $('listen-error').textContent = `no sound: ${e.message}`;
      a.starting = null;  // the next click tries again
    });
    return a.starting;
  }

  function fromPlayer(m) {
    if (m.ack !== undefined) {
      send({ ack: m.ack });
      a.queuedSeconds = m.queued / a.rate;
    }
    if (m.underruns !== undefined) a.underruns = m.underruns;
  }

  // A ZPCM frame goes to the player; true for every frame of that tag, played or not.
  function take(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < PCM_HEADER) return false;
    const v = new DataView(buffer);
    const tag = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
    if (tag !== 'ZPCM') return false;
    const count = v.getUint32(12, true);
    if (v.getUint32(4, true) !== 1 || buffer.byteLength !== PCM_HEADER + 4 * count || !a.node) {
      return true;
    }
    if (count === 0) {  // the stream pauses
      a.expected = null;
      a.node.port.postMessage({ type: 'pause' });
      return true;
    }
    const first = Number(v.getBigUint64(16, true));
    const arrival = v.getFloat64(24, true);
    let gap = 0;
    let reset = false;
    if (a.expected !== null && first !== a.expected) {
      const jump = first - a.expected;
      if (jump > 0 && jump <= a.rate / 2) gap = jump; else reset = true;
    }
    a.expected = first + count;
    a.received += count;
    const samples = new Float32Array(buffer, PCM_HEADER, count);
    a.node.port.postMessage({ type: 'chunk', samples, gap, reset, arrival }, [buffer]);
    return true;
  }

  function connected(ws) {
    a.ws = ws;
    a.expected = null;
    ws.addEventListener('open', () => { if (a.node) send({ play: true }); });
  }

  async function listen(value) {
    $('listen-error').textContent = '';
    let r;
    let body;
    try {
      r = await fetch('api/settings', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ listen: value }),
      });
      body = await r.json();
    } catch (e) {
      $('listen-error').textContent = 'zelcamera is not answering';
      return;
    }
    if (!r.ok) {
      $('listen-error').textContent = body.error;
      return;
    }
    a.target = body.listen;
    if (Array.isArray(body.listen)) a.point = body.listen;
    $('follow-peak').checked = body.listen === 'peak';
    showState();
  }

  // Canvas pixels to metres on the map's plane: toCanvas's inverse.
  function toMetres(f, canvas, px, py) {
    const x = f.xMin + ((px / canvas.width) * f.nx - 0.5) * f.inc;
    const y = f.yMin + ((1 - py / canvas.height) * f.ny - 0.5) * f.inc;
    return [x, y];
  }

  function onMapClick(event, frame) {
    const f = frame();
    if (!f) return;
    const canvas = event.currentTarget;
    const box = canvas.getBoundingClientRect();
    const px = (event.clientX - box.left) * (canvas.width / box.width);
    const py = (event.clientY - box.top) * (canvas.height / box.height);
    const [x, y] = toMetres(f, canvas, px, py);
    const z = a.z !== null ? a.z : f.peak.z;
    a.point = [x, y, z];
    startSound();
    listen([Number(x.toFixed(4)), Number(y.toFixed(4)), z]);
  }

  function wire(mapCanvas, frame) {
    mapCanvas.addEventListener('click', (event) => onMapClick(event, frame));
    $('follow-peak').addEventListener('change', () => {
      startSound();
      listen($('follow-peak').checked ? 'peak' : a.point);
    });
    $('listen-stop').addEventListener('click', () => listen(null));
    $('volume').addEventListener('input', showVolume);
    $('mute').addEventListener('change', volume);
    showVolume();
    setInterval(() => {
      if (a.node) send({ received: a.received, underruns: a.underruns });
      showState();
    }, REPORT_MS);
  }

  function drawMarker(ctx, toCanvas) {
    if (a.target === null || !a.point) return;
    const [x, y] = toCanvas(a.point[0], a.point[1]);
    ctx.strokeStyle = '#3bd1ff';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(x, y, 9, 0, 2 * Math.PI);
    ctx.moveTo(x + 4, y); ctx.arc(x, y, 4, 0, 2 * Math.PI);
    ctx.stroke();
  }

  function showState() {
    let text = 'not listening: click the map';
    if (a.target !== null && a.point) {
      const p = a.point.map((v) => v.toFixed(3)).join(', ');
      text = `${a.target === 'peak' ? 'following the peak' : 'listening'} at (${p}) m`;
      if (!a.node) text += ' (click to hear it)';
    }
    if (a.node) {
      text += `; ${a.received} samples, ${a.underruns} underruns, ` +
        `${Math.round(a.queuedSeconds * 1000)} ms buffered`;
    }
    $('listen-state').textContent = text;
  }

  function showStatus(s) {
    a.rate = s.rate;
    a.z = s.grid.z;
    if (!s.listen || !s.listen.available) return;
    a.target = s.listen.target;
    if (s.listen.point) a.point = s.listen.point;
    if (document.activeElement !== $('follow-peak')) $('follow-peak').checked = a.target === 'peak';
  }

  return { take, connected, wire, drawMarker, showStatus, stats: () => ({ ...a, ws: undefined }) };
})();
