// Time-domain delay-and-sum toward points, streaming.
//
// Frames go into a ring per microphone indexed by their absolute frame number since the last
// reset. Output frame k is written once frame k + lag has arrived, where lag is the delay, in
// whole frames plus two, of the farthest microphone from any point at the time output started;
// each output value is computed from the ring alone, so how the frames were cut into pushes
// cannot change it. A point moved later so far away that its delays pass the lag is heard
// `shift` frames late instead, which keeps one output frame per frame pushed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "beam_internal.h"

namespace {

using zelbeam_detail::Buffer;

// Closer than this to a microphone (or, where the steering divides by it, to the origin) a
// point is on it.
constexpr double too_close = 1e-9;
// The longest delay a point may have, in frames: it bounds the history the ring keeps.
constexpr double longest_delay = 65536;
// Outputs computed per pass; also the size of the accumulators.
constexpr size_t batch = 512;
// Frames over which a moved point fades in.
constexpr int fade_frames = 256;
// The ring keeps at least this many frames beyond the history the points need, so outputs that
// did not fit a caller's buffer wait for the next push.
constexpr size_t spare_frames = 8192;
// A long push enters in pieces of this many frames, the waiting outputs written after each, so
// the ring never overruns frames an unwritten output still needs.
constexpr size_t piece_frames = spare_frames / 2;

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// One point's delays and amplitudes over the active microphones.
struct Focus {
  double xyz[3] = {0, 0, 0};
  std::vector<int64_t> whole;  // delay in whole frames, truncated
  std::vector<double> frac;    // the rest, for linear interpolation toward the next frame
  std::vector<double> amp;     // steering amplitude
  int64_t span = 0;            // acoular's D: the largest whole delay plus two
  int64_t shift = 0;           // frames the output is heard late (see above)
};

// A point: what is heard now and, while a move fades in, what was heard before.
struct Voice {
  Focus now, before;
  int fade_done = fade_frames;  // outputs of the current fade written; fade_frames: no fade
  uint64_t fade_start = 0;      // output index where the fade began
};

}  // namespace

struct zelbeam_listener {
  double rate = 0, sound = 0;
  int steer = 0, channels = 0;
  std::vector<int> active;
  std::vector<double> mx, my, mz;  // positions of the active microphones
  std::vector<Voice> voices;

  Buffer<float> ring;  // [mic][slot], slot = frame & mask
  size_t ring_frames = 0;
  uint64_t pushed = 0;   // frames taken in since the last reset
  uint64_t written = 0;  // output frames written (or given up) since the last reset
  int64_t lag = 0;
  Buffer<double> now_acc, before_acc;
};

namespace {

// Delays and amplitudes of point xyz, as acoular's BeamformerTime forms them; EPOINT when the
// point is not finite, on a microphone, at the origin where the steering divides by r_g0, or
// farther than the ring may reach. Writes into `focus` only on success.
int aim(const zelbeam_listener &l, const double *xyz, Focus *focus) {
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(xyz[c])) return ZELBEAM_EPOINT;
  }
  const size_t mics = l.active.size();
  const double r0 = std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]);
  const bool by_reference = l.steer == ZELBEAM_STEER_INVERSE || l.steer == ZELBEAM_STEER_TRUE_LEVEL;
  if (!std::isfinite(r0) || (by_reference && r0 < too_close)) return ZELBEAM_EPOINT;
  std::vector<double> r(mics);
  double inverse_sq = 0, farthest = 0;
  for (size_t m = 0; m < mics; ++m) {
    const double dx = xyz[0] - l.mx[m], dy = xyz[1] - l.my[m], dz = xyz[2] - l.mz[m];
    r[m] = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!std::isfinite(r[m]) || r[m] < too_close) return ZELBEAM_EPOINT;
    inverse_sq += 1 / (r[m] * r[m]);
    farthest = std::max(farthest, r[m]);
  }
  const double per_sample = l.sound / l.rate;  // metres sound travels in one sample
  if (farthest / per_sample > longest_delay) return ZELBEAM_EPOINT;
  const double inverse_step = 1 / per_sample;
  const double m_count = static_cast<double>(mics);
  Focus f;
  f.whole.resize(mics);
  f.frac.resize(mics);
  f.amp.resize(mics);
  for (size_t m = 0; m < mics; ++m) {
    const double delay = inverse_step * r[m];
    f.whole[m] = static_cast<int64_t>(delay);
    f.frac[m] = delay - static_cast<double>(f.whole[m]);
    switch (l.steer) {
      case ZELBEAM_STEER_CLASSIC:
        f.amp[m] = 1 / m_count;
        break;
      case ZELBEAM_STEER_INVERSE:
        f.amp[m] = r[m] / (m_count * r0);
        break;
      case ZELBEAM_STEER_TRUE_LEVEL:
        f.amp[m] = 1 / (r[m] * (r0 * inverse_sq));
        break;
      default:
        f.amp[m] = 1 / (r[m] * std::sqrt(m_count * inverse_sq));
        break;
    }
    if (!std::isfinite(f.amp[m])) return ZELBEAM_EPOINT;
  }
  f.span = static_cast<int64_t>(farthest / per_sample) + 2;
  for (int c = 0; c < 3; ++c) f.xyz[c] = xyz[c];
  *focus = std::move(f);
  return ZELBEAM_OK;
}

// Frames of history the current points need: the lag plus the largest shift.
int64_t history(const zelbeam_listener &l) {
  int64_t shift = 0;
  for (const Voice &v : l.voices) {
    shift = std::max({shift, v.now.shift, v.fade_done < fade_frames ? v.before.shift : 0});
  }
  return l.lag + shift + 2;
}

size_t ring_size_for(int64_t frames) {
  size_t size = 1024;
  while (size < static_cast<size_t>(frames) + spare_frames) size *= 2;
  return size;
}

// Grows the ring to hold `frames` of history plus the spare, keeping the frames it holds.
bool make_room(zelbeam_listener *l, int64_t frames) {
  const size_t size = ring_size_for(frames);
  if (size <= l->ring_frames) return true;
  Buffer<float> grown;
  const size_t mics = l->active.size();
  if (!grown.allocate(size * mics)) return false;
  const uint64_t first = l->pushed > l->ring_frames ? l->pushed - l->ring_frames : 0;
  for (size_t m = 0; m < mics; ++m) {
    const float *from = l->ring.data() + m * l->ring_frames;
    float *to = grown.data() + m * size;
    for (uint64_t f = first; f < l->pushed; ++f) {
      to[f & (size - 1)] = from[f & (l->ring_frames - 1)];
    }
  }
  l->ring = std::move(grown);
  l->ring_frames = size;
  return true;
}

// Lag from the points as they are now; only while no output has been written.
void align(zelbeam_listener *l) {
  l->lag = 0;
  for (Voice &v : l->voices) {
    v.now.shift = 0;
    v.fade_done = fade_frames;
    l->lag = std::max(l->lag, v.now.span);
  }
}

// Adds point f's output for outputs first..first+count-1 to acc. Sums over the microphones in
// their order, each term a * ((1 - frac) x[n + whole] + frac x[n + whole + 1]), n = k - shift;
// frames before the first one pushed read as silence (the ring starts zeroed).
void delay_and_sum(const zelbeam_listener &l, const Focus &f, uint64_t first, size_t count,
                   double *acc) {
  std::fill(acc, acc + count, 0.0);
  const uint64_t mask = l.ring_frames - 1;
  for (size_t m = 0; m < l.active.size(); ++m) {
    const float *x = l.ring.data() + m * l.ring_frames;
    const double a = f.amp[m], w1 = f.frac[m], w0 = 1 - w1;
    const uint64_t at = first - static_cast<uint64_t>(f.shift) + static_cast<uint64_t>(f.whole[m]);
    for (size_t j = 0; j < count; ++j) {
      const double x0 = x[(at + j) & mask], x1 = x[(at + j + 1) & mask];
      acc[j] += (x0 * w0 + x1 * w1) * a;
    }
  }
}

// Writes outputs first..first+count-1 (count <= batch) of every point to out.
void write_outputs(zelbeam_listener *l, uint64_t first, size_t count, float *out) {
  const size_t points = l->voices.size();
  for (size_t p = 0; p < points; ++p) {
    Voice &v = l->voices[p];
    delay_and_sum(*l, v.now, first, count, l->now_acc.data());
    const bool fading = v.fade_done < fade_frames;
    if (fading) delay_and_sum(*l, v.before, first, count, l->before_acc.data());
    for (size_t j = 0; j < count; ++j) {
      double y = l->now_acc[j];
      const uint64_t into_fade = first + j - v.fade_start;
      if (fading && into_fade < static_cast<uint64_t>(fade_frames)) {
        const double w = static_cast<double>(into_fade + 1) / fade_frames;
        y = (1 - w) * l->before_acc[j] + w * y;
      }
      out[j * points + p] = static_cast<float>(y);
    }
    if (fading) {
      const uint64_t end = first + count - v.fade_start;
      v.fade_done = static_cast<int>(std::min<uint64_t>(end, fade_frames));
    }
  }
}

// Outputs whose frames are all in: k + lag < pushed.
uint64_t available(const zelbeam_listener &l) {
  const uint64_t lag = static_cast<uint64_t>(l.lag);
  return l.pushed > lag ? l.pushed - lag : 0;
}

// Writes waiting outputs into out (room for `capacity` frames); returns how many.
size_t drain(zelbeam_listener *l, float *out, size_t capacity) {
  size_t done = 0;
  const uint64_t ready = available(*l);
  while (l->written < ready && done < capacity) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>({ready - l->written, capacity - done, batch}));
    write_outputs(l, l->written, count, out + done * l->voices.size());
    l->written += count;
    done += count;
  }
  return done;
}

// Outputs that did not fit are kept while the ring will still hold their frames after the next
// piece; older ones are given up.
void give_up_overdue(zelbeam_listener *l) {
  const uint64_t keep = l->ring_frames - static_cast<uint64_t>(history(*l)) - piece_frames;
  const uint64_t ready = available(*l);
  if (ready > l->written + keep) l->written = ready - keep;
}

// Copies frames into the ring, the active channels only.
void take_in(zelbeam_listener *l, const float *samples, size_t frames) {
  const size_t mics = l->active.size();
  const uint64_t mask = l->ring_frames - 1;
  for (size_t f = 0; f < frames; ++f) {
    const float *frame = samples + f * static_cast<size_t>(l->channels);
    const uint64_t slot = (l->pushed + f) & mask;
    for (size_t m = 0; m < mics; ++m) l->ring[m * l->ring_frames + slot] = frame[l->active[m]];
  }
  l->pushed += frames;
}

int build(zelbeam_listener *l, const zelbeam_geometry &geometry, const double *xyz, int count) {
  l->channels = static_cast<int>(geometry.x.size());
  for (int c = 0; c < l->channels; ++c) {
    if (geometry.left_out[c]) continue;
    l->active.push_back(c);
    l->mx.push_back(geometry.x[c]);
    l->my.push_back(geometry.y[c]);
    l->mz.push_back(geometry.z[c]);
  }
  l->voices.resize(count);
  for (int p = 0; p < count; ++p) {
    const int code = aim(*l, xyz + 3 * p, &l->voices[p].now);
    if (code != ZELBEAM_OK) return code;
    // The fading-out focus is assigned on every move; sized now, a move allocates nothing.
    l->voices[p].before = l->voices[p].now;
  }
  align(l);
  if (!make_room(l, history(*l)) || !l->now_acc.allocate(batch) || !l->before_acc.allocate(batch)) {
    return ZELBEAM_ENOMEM;
  }
  return ZELBEAM_OK;
}

// Puts a new focus on voice v: the old one fades out from the next output on. A move during a
// fade keeps whichever of the two was heard more, so the step is at most half the difference.
void move(zelbeam_listener *l, Voice *v, Focus &&focus) {
  if (l->written == 0) {
    v->now = std::move(focus);
    align(l);
    return;
  }
  const bool mostly_before = v->fade_done < fade_frames / 2;
  if (!mostly_before) std::swap(v->before, v->now);
  v->now = std::move(focus);
  v->now.shift = std::max<int64_t>(0, v->now.span - l->lag);
  v->fade_done = 0;
  v->fade_start = l->written;
}

}  // namespace

extern "C" {

zelbeam_listener_t *zelbeam_listener_create(const zelbeam_geometry_t *geometry, const double *xyz,
                                            int count, const zelbeam_settings_t *settings,
                                            zelbeam_error *err) {
  if (geometry == nullptr || xyz == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return nullptr;
  }
  if (count < 1 || count > ZELBEAM_MAX_POINTS) {
    zelbeam_report(err, ZELBEAM_EPOINTS);
    return nullptr;
  }
  zelbeam_settings_t chosen;
  zelbeam_settings_default(&chosen);
  if (settings != nullptr) chosen = *settings;
  int code = ZELBEAM_OK;
  if (!positive_finite(chosen.rate)) {
    code = ZELBEAM_ERATE;
  } else if (chosen.steer < ZELBEAM_STEER_CLASSIC || chosen.steer > ZELBEAM_STEER_TRUE_LOCATION) {
    code = ZELBEAM_ESTEER;
  } else if (!positive_finite(chosen.speed_of_sound)) {
    code = ZELBEAM_ESOUND;
  }
  if (code != ZELBEAM_OK) {
    zelbeam_report(err, code);
    return nullptr;
  }
  try {
    std::unique_ptr<zelbeam_listener> l(new zelbeam_listener);
    l->rate = chosen.rate;
    l->sound = chosen.speed_of_sound;
    l->steer = chosen.steer;
    code = build(l.get(), *geometry, xyz, count);
    zelbeam_report(err, code);
    return code == ZELBEAM_OK ? l.release() : nullptr;
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
    return nullptr;
  }
}

void zelbeam_listener_free(zelbeam_listener_t *listener) {
  delete listener;
}

size_t zelbeam_listener_push(zelbeam_listener_t *listener, const float *samples, size_t frames,
                             int channels, float *out, size_t capacity, zelbeam_error *err) {
  if (listener == nullptr || (samples == nullptr && frames > 0) ||
      (out == nullptr && capacity > 0)) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return 0;
  }
  if (channels != listener->channels) {
    zelbeam_report(err, ZELBEAM_ECHANNELS);
    return 0;
  }
  give_up_overdue(listener);  // a point moved since may need more of the ring
  size_t done = 0;
  size_t taken = 0;
  do {
    const size_t n = std::min(piece_frames, frames - taken);
    take_in(listener, samples + taken * static_cast<size_t>(channels), n);
    taken += n;
    done += drain(listener, out + done * listener->voices.size(), capacity - done);
    give_up_overdue(listener);
  } while (taken < frames);
  zelbeam_report(err, ZELBEAM_OK);
  return done;
}

void zelbeam_listener_set_point(zelbeam_listener_t *listener, int index, const double *xyz,
                                zelbeam_error *err) {
  if (listener == nullptr || xyz == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  if (index < 0 || static_cast<size_t>(index) >= listener->voices.size()) {
    zelbeam_report(err, ZELBEAM_ECHANNEL);
    return;
  }
  try {
    Focus focus;
    int code = aim(*listener, xyz, &focus);
    if (code == ZELBEAM_OK) {
      // The ring must reach the new point's delays before the point moves.
      const int64_t need = history(*listener) + focus.span;
      if (!make_room(listener, need)) code = ZELBEAM_ENOMEM;
    }
    if (code == ZELBEAM_OK) move(listener, &listener->voices[index], std::move(focus));
    zelbeam_report(err, code);
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
  }
}

void zelbeam_listener_reset(zelbeam_listener_t *listener, zelbeam_error *err) {
  if (listener == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  listener->ring.zero();
  listener->pushed = 0;
  listener->written = 0;
  align(listener);
  zelbeam_report(err, ZELBEAM_OK);
}

}  // extern "C"
