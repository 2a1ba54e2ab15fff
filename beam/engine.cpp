// The beamformer: settings, grid, bands, steering and the map over a whole signal.
#include "engine.h"

#include "csm.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

using namespace zelbeam_detail;

namespace {

constexpr int max_grid_points = ZELBEAM_GRID_MAX_POINTS;
constexpr double longest_window = ZELBEAM_WINDOW_LONGEST;
// A grid point this close to a microphone or to the reference point has no finite steering.
constexpr double too_close = 1e-9;

// Refuses NaN, infinities, zero and negatives.
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// Points along one axis as acoular counts them: round((|max - min| + inc) / inc), with Python's
// round (half to even, as nearbyint in the default rounding mode).
int axis_points(double lo, double hi, double inc, int *code) {
  // Non-finite bounds and a reversed range fail; lo equal to hi gives one point.
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) {
    *code = ZELBEAM_EGRID;
    return 0;
  }
  // With lo 0, hi 1 and inc 0.1 the quotient is 11.000000000000002, rounded to 11 points; a
  // quotient of exactly 2.5 rounds to 2.
  const double n = std::nearbyint((hi - lo + inc) / inc);
  // Written as !(n >= 1) so that a NaN quotient fails as well. code is set only on failure, so
  // when both axes share it, one failing axis is enough.
  if (!(n >= 1) || n > max_grid_points) {
    *code = ZELBEAM_EGRID;
    return 0;
  }
  return static_cast<int>(n);
}

int check_grid(const zelbeam_grid_t *grid, int *nx, int *ny) {
  // The increment is checked first because axis_points divides by it.
  if (!positive_finite(grid->increment)) return ZELBEAM_EINCREMENT;
  if (!std::isfinite(grid->z)) return ZELBEAM_EGRID;
  int code = ZELBEAM_OK;
  const int x = axis_points(grid->x_min, grid->x_max, grid->increment, &code);
  const int y = axis_points(grid->y_min, grid->y_max, grid->increment, &code);
  if (code != ZELBEAM_OK) return code;
  // The product is formed in long long, since each axis alone may pass the limit while their
  // product overflows int.
  if (static_cast<long long>(x) * y > max_grid_points) return ZELBEAM_EGRID;
  *nx = x;
  *ny = y;
  return ZELBEAM_OK;
}

// Coordinates as numpy's mgrid spaces them: start + i * (stop - start) / (n - 1).
std::vector<double> axis(double lo, double hi, int n) {
  // A single point sits at lo. Each value is i*step + lo rather than a running sum, so errors do
  // not build up: lo -1, hi 1 and n 5 give -1, -0.5, 0, 0.5, 1.
  std::vector<double> values(n, lo);
  if (n > 1) {
    const double step = (hi - lo) / (n - 1);
    for (int i = 0; i < n; ++i) values[i] = i * step + lo;
  }
  return values;
}

// Blocks that fit in `seconds` of frames: the block count of the live window.
int blocks_in(double seconds, const zelbeam *beam) {
  const double frames = seconds * beam->rate;
  // Counts blocks that end within the frames. 0.25 s at 44100 Hz is 11025 frames; with block 1024
  // and hop 512, (11025 - 1024)/512 = 19.53 floors to 19, plus the first block gives 20. The small
  // addend lets a quotient that rounding left just below a whole number count as that number.
  return static_cast<int>(std::floor((frames - beam->block) / beam->hop + 1e-9)) + 1;
}

int check_settings(const zelbeam_settings_t &s) {
  if (!positive_finite(s.rate)) return ZELBEAM_ERATE;
  // A power of two has a single set bit, so n & (n - 1) is 0, as in 1024 & 1023.
  if (s.block < ZELBEAM_BLOCK_MIN || s.block > ZELBEAM_BLOCK_MAX ||
      (s.block & (s.block - 1)) != 0) {
    return ZELBEAM_EBLOCK;
  }
// ZELBEAM_OVERLAP_MAP applies ZELBEAM_IS_OVERLAP to its percentages, giving a chain s.overlap == p
// || ... closed by false, so any other value fails.
#define ZELBEAM_IS_OVERLAP(percent) s.overlap == (percent) ||
  if (!(ZELBEAM_OVERLAP_MAP(ZELBEAM_IS_OVERLAP) false)) return ZELBEAM_EOVERLAP;
#undef ZELBEAM_IS_OVERLAP
  if (s.steer < ZELBEAM_STEER_CLASSIC || s.steer > ZELBEAM_STEER_TRUE_LOCATION) {
    return ZELBEAM_ESTEER;
  }
  if (!positive_finite(s.speed_of_sound)) return ZELBEAM_ESOUND;
  // The shortest window is one block: 1024 frames at 44100 Hz is about 23 ms.
  const double shortest = s.block / s.rate;
  if (!std::isfinite(s.window) || !std::isfinite(s.max_window) || s.window < shortest ||
      s.max_window < s.window || s.max_window > longest_window) {
    return ZELBEAM_EWINDOW;
  }
  return ZELBEAM_OK;
}

void apply_settings(zelbeam *beam, const zelbeam_settings_t &s) {
  beam->rate = s.rate;
  beam->sound = s.speed_of_sound;
  beam->block = s.block;
  // Any overlap other than 0 and 50 gives factor 4.
  beam->overlap_factor = s.overlap == 0 ? 1 : (s.overlap == 50 ? 2 : 4);
  // hop is block/factor, so 1024 at factor 4 gives 256.
  beam->hop = s.block / beam->overlap_factor;
  beam->steer = s.steer;
  beam->diagonal_removal = s.diagonal_removal != 0;
  beam->max_window = s.max_window;
  // Window lengths become block counts only here, after rate, block and hop are set, since
  // blocks_in reads them.
  beam->window_blocks = blocks_in(s.window, beam);
  beam->max_blocks = blocks_in(s.max_window, beam);
}

bool set_up_microphones(zelbeam *beam, const zelbeam_geometry &geometry) {
  beam->channels = static_cast<int>(geometry.x.size());
  for (int c = 0; c < beam->channels; ++c) {
    // Left-out channels are skipped, so active lists the used channels in ascending order and
    // microphone m is channel active[m].
    if (!geometry.left_out[c]) beam->active.push_back(c);
  }
  beam->mics = static_cast<int>(beam->active.size());
  // Fewer than two microphones fail as EMICS; with two or more, the factor M/(M-1) of diagonal
  // removal stays finite.
  return beam->mics >= 2;
}

// Distances, steering amplitudes and |v|^2 per microphone, and the steering factor s_g, of every
// point. Fails with EGRID when a point sits on a microphone or, for steerings that divide by it,
// on the reference point at the origin.
int set_up_points(zelbeam *beam, const zelbeam_geometry &geometry) {
  const size_t padded = beam->padded;
  // Each microphone has a row of padded values, and point g of microphone m sits at m*padded + g.
  const size_t cells = static_cast<size_t>(beam->mics) * padded;
  if (!beam->distance.allocate(cells) || !beam->amp.allocate(cells) ||
      !beam->amp2.allocate(cells) || !beam->turn_r.allocate(cells) ||
      !beam->turn_i.allocate(cells) || !beam->scale.allocate(padded) ||
      !beam->map_power.allocate(padded)) {
    return ZELBEAM_ENOMEM;
  }
  const int mics = beam->mics;
  // by_distance marks the steerings whose amplitude is 1/r, and by_reference those whose factor
  // divides by r0. Only these steerings refuse a point too close.
  const bool by_distance =
      beam->steer == ZELBEAM_STEER_TRUE_LEVEL || beam->steer == ZELBEAM_STEER_TRUE_LOCATION;
  const bool by_reference =
      beam->steer == ZELBEAM_STEER_TRUE_LEVEL || beam->steer == ZELBEAM_STEER_INVERSE;
  for (size_t g = 0; g < beam->points; ++g) {
    // Points run with y fastest: with ny 3, point 7 has x index 2 and y index 1.
    const double px = beam->gx[g / beam->ny], py = beam->gy[g % beam->ny], pz = beam->gz;
    const double r0 = std::hypot(px, py, pz);
    if (by_reference && r0 < too_close) return ZELBEAM_EGRID;
    double inverse_sq = 0;
    for (int m = 0; m < mics; ++m) {
      const int c = beam->active[m];
      const double r = std::hypot(px - geometry.x[c], py - geometry.y[c], pz - geometry.z[c]);
      if (by_distance && r < too_close) return ZELBEAM_EGRID;
      const size_t at = m * padded + g;
      beam->distance[at] = r;
      inverse_sq += 1 / (r * r);
      // The amplitude is 1 for classic steering, r for inverse and 1/r for the two true steerings.
      const double amp = beam->steer == ZELBEAM_STEER_CLASSIC   ? 1.0
                         : beam->steer == ZELBEAM_STEER_INVERSE ? r
                                                                : 1 / r;
      beam->amp[at] = amp;
      beam->amp2[at] = amp * amp;
    }
    // s is 1/M^2 for classic steering, 1/(M r0)^2 for inverse, 1/(r0 Σ1/r^2)^2 for true level and
    // 1/(M Σ1/r^2) for true location. Four microphones with classic steering give 1/16.
    double s = 0;
    switch (beam->steer) {
      case ZELBEAM_STEER_CLASSIC:
        s = 1.0 / (double(mics) * mics);
        break;
      case ZELBEAM_STEER_INVERSE:
        s = 1.0 / ((mics * r0) * (mics * r0));
        break;
      case ZELBEAM_STEER_TRUE_LEVEL:
        s = 1.0 / ((r0 * inverse_sq) * (r0 * inverse_sq));
        break;
      default:
        s = 1.0 / (mics * inverse_sq);
        break;
    }
    beam->scale[g] = s;
  }
  return ZELBEAM_OK;
}

// The turn of every steering vector from one bin to the next: exp(-i dk r), dk = 2 pi fs/(N c).
int set_up_turn(zelbeam *beam) {
  const double bin_width = 1.0 / (beam->block * (1.0 / beam->rate));
  const size_t cells = static_cast<size_t>(beam->mics) * beam->padded;
  // Amplitudes of 1 make the kernel give the pure phase turn from one bin to the next.
  DoubleBuffer ones;
  if (!ones.allocate(cells)) return ZELBEAM_ENOMEM;
  for (size_t at = 0; at < cells; ++at) ones[at] = 1;
  // The wavenumber step is 2π times the bin width over the speed of sound: 44100/1024 = 43.07 Hz
  // at 343 m/s gives 0.789 rad/m.
  beam->kernels->steer(beam->distance.data(), ones.data(),
                       2 * std::numbers::pi * bin_width / beam->sound, cells, beam->turn_r.data(),
                       beam->turn_i.data());
  return ZELBEAM_OK;
}

// The symmetric Hann window, its energy, the FFT buffers and the plan for all microphones.
int set_up_fft(zelbeam *beam) {
  const int n_fft = beam->block;
  const size_t half = static_cast<size_t>(n_fft) / 2 + 1;
  if (!beam->window.allocate(n_fft) ||
      !beam->fft_in.allocate(static_cast<size_t>(beam->mics) * n_fft) ||
      !beam->fft_out.allocate(2 * half * beam->mics)) {
    return ZELBEAM_ENOMEM;
  }
  beam->window_energy = hann_window(n_fft, beam->window.data());
  int size = n_fft;
  std::lock_guard<std::mutex> hold(planner_lock());
  // Uses the same layout as the CSM's plan, with microphone m's input at m*n_fft and its output at
  // m*half complex values, and is planned under the shared lock.
  beam->plan = fftwf_plan_many_dft_r2c(1, &size, beam->mics, beam->fft_in.data(), nullptr, 1, n_fft,
                                       reinterpret_cast<fftwf_complex *>(beam->fft_out.data()),
                                       nullptr, 1, static_cast<int>(half), FFTW_ESTIMATE);
  return beam->plan != nullptr ? ZELBEAM_OK : ZELBEAM_ENOMEM;
}

int set_up_live(zelbeam *beam) {
  // Room for max_blocks hops plus one block, per microphone: 20 blocks at hop 512 and block 1024
  // take 11264 frames.
  beam->ring_frames = static_cast<size_t>(beam->max_blocks) * beam->hop + beam->block;
  return beam->ring.allocate(beam->ring_frames * beam->mics) ? ZELBEAM_OK : ZELBEAM_ENOMEM;
}

int build(zelbeam *beam, const zelbeam_geometry &geometry, const zelbeam_grid_t &grid,
          const zelbeam_settings_t &settings) {
  // Settings and grid are checked before anything is stored or allocated.
  int code = check_settings(settings);
  if (code != ZELBEAM_OK) return code;
  code = check_grid(&grid, &beam->nx, &beam->ny);
  if (code != ZELBEAM_OK) return code;
  apply_settings(beam, settings);
  if (!set_up_microphones(beam, geometry)) return ZELBEAM_EMICS;
  beam->points = static_cast<size_t>(beam->nx) * beam->ny;
  // Rounds up to a whole number of kernel lanes; 101 points would pad to 104 with lanes of 8.
  beam->padded = (beam->points + kernel_lanes - 1) / kernel_lanes * kernel_lanes;
  beam->gx = axis(grid.x_min, grid.x_max, beam->nx);
  beam->gy = axis(grid.y_min, grid.y_max, beam->ny);
  beam->gz = grid.z;
  // Kernels must be set before set_up_turn, which steers through them using the distances
  // set_up_points writes.
  beam->kernels = &kernels();
  code = set_up_points(beam, geometry);
  // Each step runs only if all steps before it succeeded; on failure the caller deletes the partly
  // built beamformer.
  if (code == ZELBEAM_OK) code = set_up_turn(beam);
  if (code == ZELBEAM_OK) code = set_up_fft(beam);
  if (code == ZELBEAM_OK) code = set_up_live(beam);
  return code;
}

void fill_peak(const zelbeam *beam, const double *map_db, zelbeam_peak_t *peak) {
  size_t best = 0;
  // The strict comparison keeps the first of equal maxima.
  for (size_t g = 1; g < beam->points; ++g) {
    if (map_db[g] > map_db[best]) best = g;
  }
  // Turns the index back into a grid position, y fastest as in set_up_points.
  peak->i = static_cast<int>(best / beam->ny);
  peak->j = static_cast<int>(best % beam->ny);
  peak->x = beam->gx[peak->i];
  peak->y = beam->gy[peak->j];
  peak->z = beam->gz;
  peak->level_db = map_db[best];
}

}  // namespace

namespace zelbeam_detail {

std::mutex &planner_lock() {
  // One mutex serves every FFTW plan made or destroyed, here and for the CSMs; as a function-local
  // static it is made on first use.
  static std::mutex lock;
  return lock;
}

double hann_window(int n_fft, float *window) {
  double energy = 0;
  for (int n = 0; n < n_fft; ++n) {
    // The window is symmetric: dividing by n_fft-1 makes the first and last values 0. The energy
    // sums w^2 in double before rounding to float, about 383.6 for 1024 points.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (n_fft - 1));
    window[n] = static_cast<float>(w);
    energy += w * w;
  }
  return energy;
}

bool BandSums::allocate(const Bins &b, int mics, size_t points) {
  bins = b;
  const size_t nb = static_cast<size_t>(b.count());
  const size_t steering = static_cast<size_t>(mics) * points;
  try {
    // A throw from out's allocation is caught as false. The other buffers report failure through
    // allocate, and && stops at the first one that fails.
    out.assign(nb * chunk_blocks, nullptr);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return xr.allocate(nb * chunk_blocks * mics) && xi.allocate(nb * chunk_blocks * mics) &&
         power.allocate(nb * points) && autos.allocate(nb * mics) && v0r.allocate(steering) &&
         v0i.allocate(steering) && scratch.allocate(2 * kernel_lanes * mics) &&
         diagonal.allocate(nb * points);
}

int band_bins(const zelbeam *beam, double freq, int band, Bins *bins) {
  // Frequencies must lie strictly between 0 and half the rate.
  if (!std::isfinite(freq) || freq <= 0 || freq >= beam->rate / 2) return ZELBEAM_EFREQ;
  // numpy's fftfreq: k * (1 / (N * (1 / fs))).
  const double width = 1.0 / (beam->block * (1.0 / beam->rate));
  const int last_bin = beam->block / 2;
  // A single bin is the first whose frequency is at least freq: at a bin width of 43.07 Hz, 1000
  // Hz gives bin 24 at 1033.6 Hz.
  if (band == ZELBEAM_BAND_BIN) {
    int k = 0;
    while (k <= last_bin && k * width < freq) ++k;
    if (k > last_bin) return ZELBEAM_EBAND;
    *bins = Bins{k, k};
    return ZELBEAM_OK;
  }
  if (band != ZELBEAM_BAND_OCTAVE && band != ZELBEAM_BAND_THIRD) return ZELBEAM_EBAND;
  // The band's value divides the half-width exponent, so the edges are freq·2^(∓0.5/band).
  const double lo = freq * std::pow(2.0, -0.5 / band);
  const double hi = freq * std::pow(2.0, 0.5 / band);
  // {-1, -2} marks that no bin was found. The edges are half-open: with edges at 707.1 and 1414.2
  // Hz and a width of 43.07 Hz, bins 17 (732.1 Hz) to 32 (1378.1 Hz) are taken.
  Bins found{-1, -2};
  for (int k = 0; k <= last_bin; ++k) {
    const double f = k * width;
    if (f >= lo && f < hi) {
      if (found.first < 0) found.first = k;
      found.last = k;
    }
  }
  // A band too narrow to hold any bin fails as EBAND.
  if (found.first < 0) return ZELBEAM_EBAND;
  *bins = found;
  return ZELBEAM_OK;
}

void steer_to_first_bin(const zelbeam *beam, BandSums *sums) {
  const double width = 1.0 / (beam->block * (1.0 / beam->rate));
  // The wavenumber of the band's first bin, by the same formula as csm_map's steer_points.
  const double wavenumber = 2 * std::numbers::pi * (sums->bins.first * width) / beam->sound;
  // Padding points have distance 0 and amplitude 0: their vectors stay 0.
  beam->kernels->steer(beam->distance.data(), beam->amp.data(), wavenumber,
                       static_cast<size_t>(beam->mics) * beam->padded, sums->v0r.data(),
                       sums->v0i.data());
}

void finish_map(zelbeam *beam, BandSums &sums, double count, double *map_db, zelbeam_peak_t *peak) {
  const size_t points = beam->padded;
  const int mics = beam->mics;
  // The same scale 2/(N W K) as csm_of_bin, with count standing for K.
  const double norm = 2.0 / (beam->block * beam->window_energy * count);
  // Diagonal removal scales by M/(M-1), so 8 microphones give 8/7.
  const double removal = beam->diagonal_removal ? double(mics) / (mics - 1) : 1.0;
  double *total = beam->map_power.data();
  // Zeroed because add_band adds into total bin by bin.
  beam->map_power.zero();
  const int nb = sums.bins.count();
  if (beam->diagonal_removal) {
    // The diagonal terms of all bins are formed before the loop, which hands each bin's slice to
    // add_band.
    beam->kernels->diagonal(beam->amp2.data(), sums.autos.data(), nb, mics, points,
                            sums.diagonal.data());
  }
  for (int k = 0; k < nb; ++k) {
    const size_t at = static_cast<size_t>(k) * points;
    // Negative powers, left by removing the diagonal, are set to 0 per bin before the band sum.
    beam->kernels->add_band(total, sums.power.data() + at,
                            beam->diagonal_removal ? sums.diagonal.data() + at : nullptr,
                            removal * norm, beam->scale.data(), points);
  }
  write_levels(beam, total, map_db, peak);
}

void write_levels(const zelbeam *beam, const double *power, double *map_db, zelbeam_peak_t *peak) {
  for (size_t g = 0; g < beam->points; ++g) {
    // Gives the power relative to 4e-10 in decibels. The floor of 1e-35 gives zero or negative
    // power a finite level of -350 dB instead of minus infinity.
    map_db[g] = 10 * std::log10(std::max(power[g] / 4e-10, 1e-35));
  }
  if (peak != nullptr) fill_peak(beam, map_db, peak);
}

}  // namespace zelbeam_detail

extern "C" {

void zelbeam_settings_default(zelbeam_settings_t *settings) {
  if (settings == nullptr) return;
  settings->rate = 44100;
  settings->block = 1024;
  settings->overlap = 50;
  settings->steer = ZELBEAM_STEER_TRUE_LEVEL;
  settings->diagonal_removal = 1;
  settings->speed_of_sound = 343;
  settings->window = 0.25;
  settings->max_window = ZELBEAM_WINDOW_DEFAULT_MAX;
}

int zelbeam_grid_shape(const zelbeam_grid_t *grid, int *nx, int *ny, zelbeam_error *err) {
  if (grid == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return 0;
  }
  int x = 0, y = 0;
  const int code = check_grid(grid, &x, &y);
  zelbeam_report(err, code);
  if (code != ZELBEAM_OK) return 0;
  if (nx != nullptr) *nx = x;
  if (ny != nullptr) *ny = y;
  // check_grid bounded x*y by the point limit, so the product fits in an int.
  return x * y;
}

zelbeam_t *zelbeam_create(const zelbeam_geometry_t *geometry, const zelbeam_grid_t *grid,
                          const zelbeam_settings_t *settings, zelbeam_error *err) {
  if (geometry == nullptr || grid == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return nullptr;
  }
  zelbeam_settings_t chosen;
  zelbeam_settings_default(&chosen);
  // Null settings mean the defaults; given settings replace them whole.
  if (settings != nullptr) chosen = *settings;
  try {
    // The deleter frees a partly built beamformer, plan included, when build fails.
    std::unique_ptr<zelbeam, decltype(&zelbeam_delete)> beam(new zelbeam, &zelbeam_delete);
    const int code = build(beam.get(), *geometry, *grid, chosen);
    zelbeam_report(err, code);
    return code == ZELBEAM_OK ? beam.release() : nullptr;
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
    return nullptr;
  }
}

void zelbeam_delete(zelbeam_t *beam) {
  if (beam == nullptr) return;
  if (beam->plan != nullptr) {
    // Destroying a plan takes the planner lock, as creating one does.
    std::lock_guard<std::mutex> hold(planner_lock());
    fftwf_destroy_plan(beam->plan);
  }
  delete beam;
}

int zelbeam_map_size(const zelbeam_t *beam, int *nx, int *ny, zelbeam_error *err) {
  if (beam == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return 0;
  }
  if (nx != nullptr) *nx = beam->nx;
  if (ny != nullptr) *ny = beam->ny;
  zelbeam_report(err, ZELBEAM_OK);
  return static_cast<int>(beam->points);
}

void zelbeam_band_bins(const zelbeam_t *beam, double freq, int band, int *first, int *last,
                       zelbeam_error *err) {
  if (beam == nullptr || first == nullptr || last == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  Bins bins;
  const int code = band_bins(beam, freq, band, &bins);
  zelbeam_report(err, code);
  // first and last are written only on success.
  if (code != ZELBEAM_OK) return;
  *first = bins.first;
  *last = bins.last;
}

void zelbeam_map_signal(zelbeam_t *beam, const float *samples, size_t frames, int channels,
                        double freq, int band, double *map_db, zelbeam_peak_t *peak,
                        zelbeam_error *err) {
  if (beam == nullptr || samples == nullptr || map_db == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  if (channels != beam->channels) {
    zelbeam_report(err, ZELBEAM_ECHANNELS);
    return;
  }
  // A signal shorter than one block holds no block, so it is refused before anything is allocated.
  if (frames < static_cast<size_t>(beam->block)) {
    zelbeam_report(err, ZELBEAM_ESHORT);
    return;
  }
  Bins bins;
  if (!band_bins_or_report(beam, freq, band, &bins, err)) return;
  int code = ZELBEAM_OK;
  // Always through the cross-spectral matrix, so that the map equals, to the last bit, the map of
  // the signal's CSM however it was gathered (in pieces, merged from other processes, loaded).
  // For a signal of fewer blocks than about half the microphones per-block powers would cost less
  // (see csm_is_cheaper), but they agree with the CSM's map only to single precision.
  std::unique_ptr<zelbeam_csm, decltype(&zelbeam_csm_free)> csm(
      zelbeam_csm_create(beam, &freq, &band, 1, &code), &zelbeam_csm_free);
  // Push reports into code, so a failed push stops the map.
  if (csm) zelbeam_csm_push(csm.get(), samples, frames, channels, &code);
  // The CSM was made from this beamformer for this band, so it fits and holds every bin of the
  // band.
  if (code == ZELBEAM_OK) code = map_from_csm(beam, csm.get(), bins, map_db, peak);
  zelbeam_report(err, code);
}

}  // extern "C"
