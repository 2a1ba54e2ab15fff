// The picture under the map: JPEG frames arrive on the map's WebSocket; the map is drawn over
// the newest one through the homography from the map's plane into the picture that the status
// gives (the camera's geometry is worked out once, by the server). Also the calibrate panel.
'use strict';

const zelVideo = (() => {
  const HEADER_BYTES = 24;
  const STEP = 2;  // overlay pixels per picture pixel, each way: smoothed when drawn
  const FIELDS = ['hfov', 'dx', 'dy', 'dz', 'yaw', 'pitch', 'roll'];
  const v = {
    enabled: false,     // the status has a video
    width: 0, height: 0,
    bitmap: null, sequence: 0, drawnSequence: 0,
    decoding: false, waiting: null,  // a picture arrived while one was decoding: only the newest
    shown: [],          // times new pictures were drawn, last two seconds
    lost: false,
    homography: null, inverse: null, key: '',
    lookup: null, lookupKey: '',     // overlay pixel -> fractional grid indices
    overlay: null, overlayFrame: null, overlayRange: 0,
    showMicrophones: true,
    editing: false,
    onPicture: null,
  };
  const el = (id) => document.getElementById(id);

  // 256 colours along the map's scale, so that the overlay does no arithmetic per colour.
  let palette = null;
  function paletteOf() {
    if (!palette) {
      palette = [];
      for (let k = 0; k < 256; k++) palette.push(colour(k / 255));
    }
    return palette;
  }

  function decode(blob) {
    v.decoding = true;
    createImageBitmap(blob).then((bitmap) => {
      if (v.bitmap) v.bitmap.close();
      v.bitmap = bitmap;
      v.sequence++;
      if (v.onPicture) v.onPicture();
    }).catch(() => {}).finally(() => {
      v.decoding = false;
      if (v.waiting) {
        const next = v.waiting;
        v.waiting = null;
        decode(next);
      }
    });
  }

  // Takes a "ZJPG" frame; false for anything else.
  function accept(buffer) {
    if (buffer.byteLength < HEADER_BYTES) return false;
    const d = new DataView(buffer);
    const tag = String.fromCharCode(d.getUint8(0), d.getUint8(1), d.getUint8(2), d.getUint8(3));
    if (tag !== 'ZJPG') return false;
    const blob = new Blob([new Uint8Array(buffer, HEADER_BYTES)], { type: 'image/jpeg' });
    if (v.decoding) v.waiting = blob; else decode(blob);
    return true;
  }

  function invert(h) {
    const [a, b, c, d, e, f, g, k, m] = h;
    const A = e * m - f * k, B = -(d * m - f * g), C = d * k - e * g;
    const det = a * A + b * B + c * C;
    if (!det) return null;
    return [A / det, -(b * m - c * k) / det, (b * f - c * e) / det,
      B / det, (a * m - c * g) / det, -(a * f - c * d) / det,
      C / det, -(a * k - b * g) / det, (a * e - b * d) / det];
  }

  // The pixel of a point of the map's plane, or null behind the camera.
  function toPicture(x, y) {
    const h = v.homography;
    if (!h) return null;
    const w = h[6] * x + h[7] * y + h[8];
    if (!(w > 0)) return null;
    return [(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w];
  }

  // For every overlay pixel, where its centre lands in the grid, in grid steps (NaN: off the map
  // or behind the camera). Made again when the calibration, the picture or the grid changes.
  function lookupFor(f, ow, oh) {
    const key = `${v.key}|${ow}x${oh}|${f.nx},${f.ny},${f.xMin},${f.yMin},${f.inc}`;
    if (v.lookupKey === key) return v.lookup;
    const t = new Float32Array(2 * ow * oh).fill(NaN);
    const h = v.inverse;
    for (let r = 0; r < oh && h; r++) {
      const py = (r + 0.5) * STEP;
      for (let c = 0; c < ow; c++) {
        const px = (c + 0.5) * STEP;
        const w = h[6] * px + h[7] * py + h[8];
        if (!(w > 0)) continue;
        const gi = ((h[0] * px + h[1] * py + h[2]) / w - f.xMin) / f.inc;
        const gj = ((h[3] * px + h[4] * py + h[5]) / w - f.yMin) / f.inc;
        // Each grid point stands for the cell around it, as on the plain map.
        if (gi < -0.5 || gj < -0.5 || gi > f.nx - 0.5 || gj > f.ny - 0.5) continue;
        t[2 * (r * ow + c)] = gi;
        t[2 * (r * ow + c) + 1] = gj;
      }
    }
    v.lookup = t;
    v.lookupKey = key;
    return t;
  }

  // The map in colour, transparent below the range, bilinear between grid points.
  function overlayFor(f, rangeDb) {
    if (v.overlayFrame === f && v.overlayRange === rangeDb && v.overlayKey === v.key) {
      return v.overlay;
    }
    const ow = Math.ceil(v.width / STEP);
    const oh = Math.ceil(v.height / STEP);
    const t = lookupFor(f, ow, oh);
    const image = new ImageData(ow, oh);
    const top = f.peak.level;
    const colours = paletteOf();
    const clamp = (x, hi) => Math.min(hi, Math.max(0, x));
    for (let p = 0; p < ow * oh; p++) {
      const gi = t[2 * p];
      if (Number.isNaN(gi)) continue;
      const i = clamp(gi, f.nx - 1);
      const j = clamp(t[2 * p + 1], f.ny - 1);
      const i0 = Math.min(Math.floor(i), f.nx - 2 < 0 ? 0 : f.nx - 2);
      const j0 = Math.min(Math.floor(j), f.ny - 2 < 0 ? 0 : f.ny - 2);
      const i1 = Math.min(i0 + 1, f.nx - 1);
      const j1 = Math.min(j0 + 1, f.ny - 1);
      const a = i - i0, b = j - j0;
      const val = f.values;
      const db = (1 - a) * ((1 - b) * val[i0 * f.ny + j0] + b * val[i0 * f.ny + j1]) +
        a * ((1 - b) * val[i1 * f.ny + j0] + b * val[i1 * f.ny + j1]);
      const level = 1 - (top - db) / rangeDb;
      if (!(level >= 0)) continue;
      const c = colours[Math.min(255, Math.round(level * 255))];
      image.data[4 * p] = c[0];
      image.data[4 * p + 1] = c[1];
      image.data[4 * p + 2] = c[2];
      image.data[4 * p + 3] = Math.round(255 * (0.35 + 0.45 * level));
    }
    if (!v.overlay || v.overlay.width !== ow || v.overlay.height !== oh) {
      v.overlay = new OffscreenCanvas(ow, oh);
    }
    v.overlay.getContext('2d').putImageData(image, 0, 0);
    v.overlayFrame = f;
    v.overlayRange = rangeDb;
    v.overlayKey = v.key;
    return v.overlay;
  }

  function drawMarks(ctx, f, microphones) {
    if (v.showMicrophones) {
      ctx.strokeStyle = 'rgba(255,255,255,0.8)';
      ctx.lineWidth = 1;
      for (const m of microphones) {
        const p = toPicture(m.x, m.y);
        if (!p) continue;
        ctx.beginPath();
        ctx.arc(p[0], p[1], 3, 0, 2 * Math.PI);
        ctx.stroke();
      }
    }
    const p = f ? toPicture(f.peak.x, f.peak.y) : null;
    el('peak-pixel').textContent = p ? `u=${p[0].toFixed(1)} v=${p[1].toFixed(1)} px` : '-';
    if (!p) return;
    ctx.strokeStyle = '#ff3b3b';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(p[0] - 10, p[1]); ctx.lineTo(p[0] + 10, p[1]);
    ctx.moveTo(p[0], p[1] - 10); ctx.lineTo(p[0], p[1] + 10);
    ctx.stroke();
  }

  // Draws the picture (black while the video is lost), the map over it and the marks.
  function draw(ctx, canvas, f, rangeDb, microphones) {
    if (canvas.width !== v.width || canvas.height !== v.height) {
      canvas.width = v.width;
      canvas.height = v.height;
      el('scale').height = v.height;
    }
    if (v.bitmap && !v.lost) {
      ctx.drawImage(v.bitmap, 0, 0, v.width, v.height);
    } else {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, v.width, v.height);
    }
    if (v.sequence !== v.drawnSequence) {
      v.drawnSequence = v.sequence;
      v.shown.push(performance.now());
    }
    if (f && v.inverse) {
      ctx.imageSmoothingEnabled = true;
      ctx.drawImage(overlayFor(f, rangeDb), 0, 0, v.width, v.height);
    }
    drawMarks(ctx, f, microphones);
  }

  function showRate() {
    const now = performance.now();
    while (v.shown.length && now - v.shown[0] > 2000) v.shown.shift();
    const s = v.shown;
    const recent = s.length >= 2 && now - s[s.length - 1] < 1000;
    el('video-fps').textContent =
      (recent ? (s.length - 1) / ((s[s.length - 1] - s[0]) / 1000) : 0).toFixed(1);
  }

  // A field being edited is left alone by the status, not by the answer to its own change.
  function showCalibration(c, answer) {
    if (v.editing && !answer) return;
    for (const k of FIELDS) el(`cal-${k}`).value = c[k];
  }

  // Takes the status; returns a warning for the page, or ''.
  function status(s) {
    const video = s.video;
    v.enabled = !!video;
    el('calibrate').hidden = !video;
    el('video-line').hidden = !video;
    if (!video) return '';
    showCalibration(s.calibration);
    v.lost = video.state === 'lost';
    el('video-state').textContent = v.lost ? 'video lost' : video.state;
    el('video-reason').textContent = v.lost ? video.reason : '';
    el('video-size').textContent = video.width ? `${video.width} x ${video.height}` : '-';
    if (video.width > 0) {
      v.width = video.width;
      v.height = video.height;
    }
    const key = JSON.stringify([video.homography, video.width, video.height]);
    if (key !== v.key) {
      v.key = key;
      v.homography = video.homography;
      v.inverse = video.homography ? invert(video.homography) : null;
    }
    return v.lost ? `video lost: ${video.reason}` : '';
  }

  async function postCalibration(changes) {
    el('cal-error').textContent = '';
    const r = await fetch('api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ calibration: changes }),
    });
    const body = await r.json();
    if (!r.ok) {
      el('cal-error').textContent = body.error;
      return;
    }
    showCalibration(body.calibration, true);
  }

  function wire() {
    for (const k of FIELDS) {
      const input = el(`cal-${k}`);
      input.addEventListener('focus', () => { v.editing = true; });
      input.addEventListener('blur', () => { v.editing = false; });
      input.addEventListener('change', () => postCalibration({ [k]: Number(input.value) }));
    }
    el('show-mics').addEventListener('change', () => {
      v.showMicrophones = el('show-mics').checked;
      if (v.onPicture) v.onPicture();
    });
    setInterval(showRate, 250);
  }

  return {
    accept, draw, status, wire, toPicture,
    // Picture mode: a video whose size is known.
    active: () => v.enabled && v.width > 0,
    showMicrophones: () => v.showMicrophones,
    picture: () => (v.lost ? null : v.bitmap),
    set onPicture(callback) { v.onPicture = callback; },
  };
})();
