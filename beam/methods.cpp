// CLEAN-SC, orthogonal and functional beamforming, one bin's cross-spectral matrix at a time, as
// acoular 25.10 computes them; and the calls that choose the method and list a map's sources.
//
// Steering vectors are held point by point ([point][mic], complex double), so that the
// products over every point are single BLAS calls: C V for a matrix, Vᴴ u for one vector.
#include "methods.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

#include "csm.h"
#include "engine.h"

using namespace zelbeam_detail;

namespace {

// CLEAN-SC refines each removed source's coherent vector this many times, with no convergence
// test.
constexpr int inner_iterations = 20;
// 10*log10(1e-35): the level of a point with no power.
constexpr double floor_db = -350.0;

size_t mics_of(const zelbeam &beam) {
  return static_cast<size_t>(beam.mics);
}

double bin_wavenumber(const zelbeam &beam, int bin) {
  // numpy's fftfreq: k * (1 / (N * (1 / fs))).
  const double width = 1.0 / (beam.block * (1.0 / beam.rate));
  return 2 * std::numbers::pi * (bin * width) / beam.sound;
}

// The steering vectors of the bins a map has used, kept while the band stays the same (the
// camera maps one band many times a second) up to this many bytes; bins beyond are computed
// for each map.
constexpr size_t steering_cache_bytes = size_t{48} << 20;

// CLEAN-SC's bins are independent and each takes tens of steps over the whole grid: a band of at
// least this many bins is split in two halves, the second on a thread of its own, so that a map
// takes about half the time on two cores for the same processor time.
constexpr int split_from_bins = 4;

// Makes room in the cache for the band of bins first..last, emptied when the band's first bin
// changes; false when memory runs out.
bool prepare_cache(const zelbeam &beam, int first, int last, SteeringCache &cache) {
  const size_t size = beam.padded * mics_of(beam) * 2;
  const size_t slots = std::min(steering_cache_bytes / (size * sizeof(float)),
                                static_cast<size_t>(last - first + 1));
  if (cache.first != first) {
    cache.first = first;
    cache.cached.clear();
  }
  try {
    if (cache.cached.size() < slots) {
      cache.tiles.resize(slots * size);
      cache.cached.resize(slots, 0);
    }
  } catch (const std::bad_alloc &) {
    cache.first = -1;
    cache.cached.clear();
    return false;
  }
  return true;
}

// A bin's steering vectors of every point, in tiles of kernel_lanes points
// ([tile][mic][re lanes, im lanes]), in single precision as acoular holds them: from the cache
// when it holds them, computed into it when it has room for them, else into the work's own
// tiles. Threads given different bins may share the cache.
const float *steer_bin(const zelbeam &beam, int bin, SteeringCache &cache, MethodWork &work) {
  const size_t mics = mics_of(beam), padded = beam.padded, size = padded * mics * 2;
  const auto slot = static_cast<size_t>(bin - cache.first);
  float *tiles = work.tiles.data();
  if (slot < cache.cached.size()) {
    tiles = cache.tiles.data() + slot * size;
    if (cache.cached[slot] != 0) return tiles;
    cache.cached[slot] = 1;
  }
  beam.kernels->steer(beam.distance.data(), beam.amp.data(), bin_wavenumber(beam, bin),
                      mics * padded, work.turn_r.data(), work.turn_i.data());
  for (size_t g0 = 0; g0 < padded; g0 += kernel_lanes) {
    float *tile = tiles + g0 * mics * 2;
    for (size_t m = 0; m < mics; ++m) {
      std::copy_n(work.turn_r.data() + m * padded + g0, kernel_lanes, tile + m * 2 * kernel_lanes);
      std::copy_n(work.turn_i.data() + m * padded + g0, kernel_lanes,
                  tile + m * 2 * kernel_lanes + kernel_lanes);
    }
  }
  return tiles;
}

// One tile's points in the lanes; a build splits the vector into what its registers hold.
typedef double double8 __attribute__((vector_size(64)));
typedef float float8 __attribute__((vector_size(32)));
static_assert(kernel_lanes == 8);

// For every point of every tile: |sum_m conj(v_m) u_m|^2 into power and sum_m |v_m|^2 q_m into
// removed, u = (ur, ui). Single-precision steering widened to double, sums in double; two
// microphones at a time into separate sums, so that the additions do not wait on each other.
// Built once more for AVX2 and for AVX-512, chosen at load time. Not under ThreadSanitizer: the
// choice is made by a resolver that runs while the library is relocated, before the sanitizer's
// runtime is ready, and its instrumented code crashes there.
#if defined(__SANITIZE_THREAD__)
#define ZELBEAM_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELBEAM_CLONES
#endif
#endif
#ifndef ZELBEAM_CLONES
#define ZELBEAM_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
ZELBEAM_CLONES void project_tiles(const float *tiles, size_t count, int mics, const double *ur,
                                  const double *ui, const double *q, double *power,
                                  double *removed) {
  constexpr size_t row = 2 * kernel_lanes;
  // Vectors pass by reference, never by value across a call.
  const auto widen = [](const float *from, double8 &to) {
    float8 f;
    std::memcpy(&f, from, sizeof f);
    to = __builtin_convertvector(f, double8);
  };
  for (size_t t = 0; t < count; ++t) {
    const float *tile = tiles + t * static_cast<size_t>(mics) * row;
    double8 re0 = {}, im0 = {}, d0 = {}, re1 = {}, im1 = {}, d1 = {};
    int m = 0;
    for (; m + 1 < mics; m += 2) {
      const float *at = tile + static_cast<size_t>(m) * row;
      double8 x0, y0, x1, y1;
      widen(at, x0);
      widen(at + kernel_lanes, y0);
      widen(at + row, x1);
      widen(at + row + kernel_lanes, y1);
      re0 += x0 * ur[m] + y0 * ui[m];  // conj(x + iy) (a + ib)
      im0 += x0 * ui[m] - y0 * ur[m];
      d0 += (x0 * x0 + y0 * y0) * q[m];
      re1 += x1 * ur[m + 1] + y1 * ui[m + 1];
      im1 += x1 * ui[m + 1] - y1 * ur[m + 1];
      d1 += (x1 * x1 + y1 * y1) * q[m + 1];
    }
    if (m < mics) {
      const float *at = tile + static_cast<size_t>(m) * row;
      double8 x0, y0;
      widen(at, x0);
      widen(at + kernel_lanes, y0);
      re0 += x0 * ur[m] + y0 * ui[m];
      im0 += x0 * ui[m] - y0 * ur[m];
      d0 += (x0 * x0 + y0 * y0) * q[m];
    }
    const double8 r = re0 + re1, i = im0 + im1;
    const double8 p = r * r + i * i;
    const double8 d = d0 + d1;
    std::memcpy(power + t * kernel_lanes, &p, sizeof p);
    std::memcpy(removed + t * kernel_lanes, &d, sizeof d);
  }
}

// For every point of every tile: vᴴAv = sum_i a_ii |v_i|^2 + 2 Re sum_i conj(v_i) sum_j u_ij v_j,
// with U = (ur, ui) the strict upper triangle of the Hermitian A (zero elsewhere) and d its
// diagonal, U's rows padded with zero rows to a multiple of four. The tile's vectors are widened
// into `wide` once; four rows of U at a time share each load of v_j, in eight independent sums.
ZELBEAM_CLONES void quadratic_tiles(const float *tiles, size_t count, int mics, const double *ur,
                                    const double *ui, const double *d, double *wide, double *out) {
  constexpr size_t row = 2 * kernel_lanes;
  constexpr size_t rows = 4;
  const auto n = static_cast<size_t>(mics);
  const auto lanes_at = [](const double *from, double8 &to) { std::memcpy(&to, from, sizeof to); };
  for (size_t t = 0; t < count; ++t) {
    const float *tile = tiles + t * n * row;
    for (size_t m = 0; m < n * 2; ++m) {
      float8 f;
      std::memcpy(&f, tile + m * kernel_lanes, sizeof f);
      const double8 w = __builtin_convertvector(f, double8);
      std::memcpy(wide + m * kernel_lanes, &w, sizeof w);
    }
    double8 total = {};
    for (size_t i0 = 0; i0 < n; i0 += rows) {
      double8 re[rows] = {}, im[rows] = {};
      for (size_t j = i0 + 1; j < n; ++j) {
        double8 xr, xi;
        lanes_at(wide + j * row, xr);
        lanes_at(wide + j * row + kernel_lanes, xi);
#pragma GCC unroll 4
        for (size_t r = 0; r < rows; ++r) {
          const double a = ur[(i0 + r) * n + j];
          const double b = ui[(i0 + r) * n + j];
          re[r] += xr * a - xi * b;
          im[r] += xi * a + xr * b;
        }
      }
      for (size_t r = 0; r < std::min(rows, n - i0); ++r) {
        double8 xr, xi;
        lanes_at(wide + (i0 + r) * row, xr);
        lanes_at(wide + (i0 + r) * row + kernel_lanes, xi);
        total += 2 * (xr * re[r] + xi * im[r]) + d[i0 + r] * (xr * xr + xi * xi);
      }
    }
    std::memcpy(out + t * kernel_lanes, &total, sizeof total);
  }
}

// out[g] = s_g Re v_gᴴ A v_g for every point; A is M*M row-major and Hermitian.
void csm_form(const zelbeam &beam, MethodWork &work, const Complex *a, double *out) {
  const size_t mics = mics_of(beam);
  for (size_t i = 0; i < mics; ++i) {
    for (size_t j = 0; j < mics; ++j) {
      const Complex value = j > i ? a[i * mics + j] : Complex();
      work.upper_re[i * mics + j] = value.real();
      work.upper_im[i * mics + j] = value.imag();
    }
    work.diagonal[i] = a[i * mics + i].real();
  }
  quadratic_tiles(work.bin_tiles, beam.padded / kernel_lanes, beam.mics, work.upper_re.data(),
                  work.upper_im.data(), work.diagonal.data(), work.wide.data(),
                  work.projected.data());
  for (size_t g = 0; g < beam.points; ++g) out[g] = work.projected[g] * beam.scale[g];
}

// out[g] = s_g (|uᴴ v_g|^2 - [removal] sum_m |u_m|^2 |v_gm|^2) for every point.
void eigen_form(const zelbeam &beam, MethodWork &work, const Complex *u, bool removal,
                double *out) {
  const size_t mics = mics_of(beam);
  for (size_t m = 0; m < mics; ++m) {
    work.ur[m] = u[m].real();
    work.ui[m] = u[m].imag();
    work.q[m] = std::norm(u[m]);
  }
  project_tiles(work.bin_tiles, beam.padded / kernel_lanes, beam.mics, work.ur.data(),
                work.ui.data(), work.q.data(), work.projected.data(), work.removed.data());
  for (size_t g = 0; g < beam.points; ++g) {
    const double less = removal ? work.removed[g] : 0.0;
    out[g] = beam.scale[g] * (work.projected[g] - less);
  }
}

// Eigenvalues ascending into work.eigenvalues, unit eigenvectors as the columns of
// work.vectors (row-major), from the lower triangle, as numpy's eigh does.
int decompose(const zelbeam &beam, MethodWork &work, const Complex *csm) {
  const int mics = beam.mics;
  std::copy(csm, csm + mics_of(beam) * mics_of(beam), work.vectors.begin());
  const lapack_int info =
      LAPACKE_zheevd(LAPACK_ROW_MAJOR, 'V', 'L', mics,
                     reinterpret_cast<lapack_complex_double *>(work.vectors.data()), mics,
                     work.eigenvalues.data());
  if (info == LAPACK_WORK_MEMORY_ERROR) return ZELBEAM_ENOMEM;
  // The solver fails only on a matrix holding NaN or infinity, which only such samples make.
  return info == 0 ? ZELBEAM_OK : ZELBEAM_ENOTFINITE;
}

size_t first_max(const double *values, size_t count) {
  size_t best = 0;
  for (size_t g = 1; g < count; ++g) {
    if (values[g] > values[best]) best = g;
  }
  return best;
}

// sqrt(nf) h_g of point g: the full steering vector, whose phase is that of the distance
// difference to the reference point, rounded to single precision as acoular rounds it.
void full_steering(const zelbeam &beam, MethodWork &work, int bin, size_t g, double nf,
                   Complex *w) {
  const size_t mics = mics_of(beam);
  const double kappa = bin_wavenumber(beam, bin);
  const double r0 = work.origin[g];
  double energy = 0;  // aᴴa
  for (size_t m = 0; m < mics; ++m) {
    const double r = beam.distance[m * beam.padded + g];
    const auto phase = static_cast<float>(kappa * (r - r0));
    const Complex turn(std::cos(phase), -std::sin(phase));
    const double ratio = r0 / r;
    energy += ratio * ratio;
    switch (beam.steer) {
      case ZELBEAM_STEER_CLASSIC:
        w[m] = turn / double(mics);
        break;
      case ZELBEAM_STEER_INVERSE:
        w[m] = 1.0 / (double(mics) * std::conj(ratio * turn));
        break;
      default:
        w[m] = ratio * turn;
        break;
    }
  }
  double divide = 1;
  if (beam.steer == ZELBEAM_STEER_TRUE_LEVEL) divide = energy;
  if (beam.steer == ZELBEAM_STEER_TRUE_LOCATION) divide = std::sqrt(double(mics) * energy);
  const double factor = std::sqrt(nf) / divide;
  for (size_t m = 0; m < mics; ++m) w[m] *= factor;
}

// (re, im) = C w for a Hermitian C, M*M row-major, as sum_j conj(C_ji) w_j: row after row, so
// that the loop over the outputs vectorizes.
ZELBEAM_CLONES void multiply_hermitian(const Complex *c, size_t mics, const Complex *w, double *re,
                                       double *im) {
  std::fill(re, re + mics, 0.0);
  std::fill(im, im + mics, 0.0);
  for (size_t j = 0; j < mics; ++j) {
    const auto *row = reinterpret_cast<const double *>(c + j * mics);
    const double a = w[j].real(), b = w[j].imag();
    for (size_t i = 0; i < mics; ++i) {
      // conj(x + iy) (a + ib) = (xa + yb) + i(xb - ya)
      re[i] += row[2 * i] * a + row[2 * i + 1] * b;
      im[i] += row[2 * i] * b - row[2 * i + 1] * a;
    }
  }
}

// The vector of the removed source's coherent part: from d = (C - diag C) w / P, the fixed
// point p = (d + |p|^2 w) / sqrt(1 + sum |w|^2 |p|^2), started at w.
void coherent_vector(const zelbeam &beam, MethodWork &work, const Complex *csm, double power) {
  const size_t mics = mics_of(beam);
  const Complex *w = work.w.data();
  multiply_hermitian(csm, mics, w, work.ur.data(), work.ui.data());
  for (size_t i = 0; i < mics; ++i) {
    work.d[i] = (Complex(work.ur[i], work.ui[i]) - csm[i * mics + i] * w[i]) / power;
  }
  std::copy(w, w + mics, work.p.begin());
  for (int n = 0; n < inner_iterations; ++n) {
    double weight = 1;
    for (size_t m = 0; m < mics; ++m) weight += std::norm(w[m]) * std::norm(work.p[m]);
    const double divide = std::sqrt(weight);
    for (size_t m = 0; m < mics; ++m) {
      work.next[m] = (work.d[m] + std::norm(work.p[m]) * w[m]) / divide;
    }
    std::swap(work.p, work.next);
  }
}

// C -= scale p pᴴ, in real arithmetic so that the loop vectorizes.
ZELBEAM_CLONES void remove_outer_product(Complex *csm, size_t mics, const Complex *p,
                                         double scale) {
  for (size_t i = 0; i < mics; ++i) {
    const double a = scale * p[i].real(), b = scale * p[i].imag();
    auto *row = reinterpret_cast<double *>(csm + i * mics);
    const auto *q = reinterpret_cast<const double *>(p);
    for (size_t k = 0; k < mics; ++k) {
      // (a + ib) conj(c + id) = (ac + bd) + i(bc - ad)
      row[2 * k] -= a * q[2 * k] + b * q[2 * k + 1];
      row[2 * k + 1] -= b * q[2 * k] - a * q[2 * k + 1];
    }
  }
}

int cleansc_bin(const zelbeam &beam, MethodWork &work, int bin, double *power) {
  const size_t mics = mics_of(beam), points = beam.points;
  const bool removal = beam.diagonal_removal;
  const double nf = removal ? double(mics) / double(mics - 1) : 1.0;
  const zelbeam_method_settings_t &s = beam.method;
  Complex *csm = work.csm.data();
  // The dirty map in the matrix form, not clipped.
  std::copy(csm, csm + mics * mics, work.vectors.begin());
  if (removal) {
    for (size_t m = 0; m < mics; ++m) work.vectors[m * mics + m] = 0;
  }
  csm_form(beam, work, work.vectors.data(), work.dirty.data());
  for (size_t g = 0; g < points; ++g) work.dirty[g] *= nf;
  std::fill(work.clean.begin(), work.clean.end(), 0.0f);
  const int limit = s.iterations > 0 ? s.iterations : 2 * beam.mics;
  work.history.assign(static_cast<size_t>(limit), 0.0);
  for (int j = 0; j < limit; ++j) {
    const size_t at = first_max(work.dirty.data(), points);
    const double peak = work.dirty[at];
    // Stored in single precision, as acoular keeps the clean map.
    work.clean[at] = static_cast<float>(work.clean[at] + s.damping * peak);
    work.history[j] = peak;
    // The maximum that stops the loop has been added already.
    if (j > s.stop && peak > work.history[j - s.stop]) break;
    full_steering(beam, work, bin, at, nf, work.w.data());
    coherent_vector(beam, work, csm, peak);
    eigen_form(beam, work, work.p.data(), removal, work.removed_map.data());
    const double take = s.damping * peak;
    for (size_t g = 0; g < points; ++g) work.dirty[g] -= take * nf * work.removed_map[g];
    remove_outer_product(csm, mics, work.p.data(), take);
  }
  for (size_t g = 0; g < points; ++g) power[g] += work.clean[g];
  return ZELBEAM_OK;
}

int orthogonal_bin(const zelbeam &beam, MethodWork &work, double *power) {
  const size_t mics = mics_of(beam);
  if (const int code = decompose(beam, work, work.csm.data()); code != ZELBEAM_OK) return code;
  const bool removal = beam.diagonal_removal;
  for (int n = 0; n < beam.method.components; ++n) {
    const size_t e = mics - 1 - static_cast<size_t>(n);  // the largest first
    for (size_t m = 0; m < mics; ++m) work.w[m] = work.vectors[m * mics + e];
    eigen_form(beam, work, work.w.data(), removal, work.removed_map.data());
    const size_t at = first_max(work.removed_map.data(), beam.points);
    power[at] += work.eigenvalues[e] / double(mics);
  }
  return ZELBEAM_OK;
}

int functional_bin(const zelbeam &beam, MethodWork &work, double *power) {
  const size_t mics = mics_of(beam);
  if (const int code = decompose(beam, work, work.csm.data()); code != ZELBEAM_OK) return code;
  const double gamma = beam.method.gamma;
  // C^(1/gamma) = Y Yᴴ with Y = U diag(sqrt(lambda^(1/gamma))). Rounding leaves eigenvalues
  // slightly below zero in a rank-deficient matrix; as zero they add nothing, where a
  // fractional power of them would make the whole bin NaN.
  for (size_t e = 0; e < mics; ++e) {
    const double lambda = std::max(work.eigenvalues[e], 0.0);
    const double root = std::sqrt(std::pow(lambda, 1.0 / gamma));
    for (size_t m = 0; m < mics; ++m) work.vectors[m * mics + e] *= root;
  }
  const Complex one(1, 0), zero(0, 0);
  const int n = beam.mics;
  cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasConjTrans, n, n, n, &one, work.vectors.data(), n,
              work.vectors.data(), n, &zero, work.csm.data(), n);
  csm_form(beam, work, work.csm.data(), work.dirty.data());
  for (size_t g = 0; g < beam.points; ++g) {
    const double b = std::max(work.dirty[g], 0.0);
    power[g] += std::pow(b / work.norm[g], gamma) * work.norm[g];
  }
  return ZELBEAM_OK;
}

// hᴴh of each point's steering vector, and its distance to the reference point.
void point_norms(const zelbeam &beam, MethodWork &work) {
  const size_t mics = mics_of(beam);
  for (size_t g = 0; g < beam.points; ++g) {
    const double px = beam.gx[g / beam.ny], py = beam.gy[g % beam.ny];
    const double r0 = std::hypot(px, py, beam.gz);
    work.origin[g] = r0;
    double squares = 0, inverse = 0;
    for (size_t m = 0; m < mics; ++m) {
      const double r = beam.distance[m * beam.padded + g];
      squares += r * r;
      inverse += 1 / (r * r);
    }
    const double count = double(mics);
    switch (beam.steer) {
      case ZELBEAM_STEER_INVERSE:
        work.norm[g] = squares / ((count * r0) * (count * r0));
        break;
      case ZELBEAM_STEER_TRUE_LEVEL:
        work.norm[g] = 1 / (r0 * r0 * inverse);
        break;
      default:
        work.norm[g] = 1 / count;
        break;
    }
  }
}

// power = the method's power summed over bins range.first..range.second, in worker `which`.
int bins_power(const zelbeam &beam, MethodState &state, int which, std::pair<int, int> range,
               const CsmOfBin &csm_of_bin, double *power) {
  MethodWork &work = state.work[which];
  if (!work.ready && !work.allocate(beam)) return ZELBEAM_ENOMEM;
  std::fill(power, power + beam.points, 0.0);
  for (int bin = range.first; bin <= range.second; ++bin) {
    int code = csm_of_bin(bin, work.csm.data());
    if (code != ZELBEAM_OK) return code;
    work.bin_tiles = steer_bin(beam, bin, state.cache, work);
    switch (beam.method.method) {
      case ZELBEAM_METHOD_CLEANSC:
        code = cleansc_bin(beam, work, bin, power);
        break;
      case ZELBEAM_METHOD_ORTHOGONAL:
        code = orthogonal_bin(beam, work, power);
        break;
      default:
        code = functional_bin(beam, work, power);
        break;
    }
    if (code != ZELBEAM_OK) return code;
  }
  return ZELBEAM_OK;
}

bool is_method(int method) {
  return method >= ZELBEAM_METHOD_CONVENTIONAL && method <= ZELBEAM_METHOD_FUNCTIONAL;
}

}  // namespace

namespace zelbeam_detail {

bool MethodWork::allocate(const zelbeam &beam) {
  const size_t mics = mics_of(beam), points = beam.points, padded = beam.padded;
  try {
    tiles.assign(padded * mics * 2, 0.0f);
    turn_r.assign(mics * padded, 0.0f);
    turn_i.assign(mics * padded, 0.0f);
    csm.assign(mics * mics, Complex());
    const size_t rows = (mics + 3) / 4 * 4;
    upper_re.assign(rows * mics, 0.0);
    upper_im.assign(rows * mics, 0.0);
    diagonal.assign(mics, 0.0);
    wide.assign(2 * mics * kernel_lanes, 0.0);
    vectors.assign(mics * mics, Complex());
    dirty.assign(points, 0.0);
    removed_map.assign(points, 0.0);
    clean.assign(points, 0.0f);
    eigenvalues.assign(mics, 0.0);
    for (auto *v : {&w, &d, &p, &next}) v->assign(mics, Complex());
    projected.assign(padded, 0.0);
    for (auto *v : {&q, &ur, &ui}) v->assign(mics, 0.0);
    removed.assign(padded, 0.0);
    norm.assign(points, 0.0);
    origin.assign(points, 0.0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  point_norms(beam, *this);
  ready = true;
  return true;
}

int check_method(const zelbeam_method_settings_t &m, int mics) {
  if (!is_method(m.method)) return ZELBEAM_EMETHOD;
  if (!std::isfinite(m.gamma) || m.gamma <= 0) return ZELBEAM_EGAMMA;
  if (!(m.damping > 0 && m.damping <= 1)) return ZELBEAM_EDAMPING;
  if (m.components < 1 || m.components > mics) return ZELBEAM_ECOMPONENTS;
  if (m.iterations < 0 || m.stop < 0) return ZELBEAM_EITERATIONS;
  return ZELBEAM_OK;
}

int method_band_power(zelbeam *beam, int first, int last, const CsmOfBin &csm_of_bin,
                      double *power) {
  settle_blas_threads();
  MethodState &state = beam->methods;
  if (!prepare_cache(*beam, first, last, state.cache)) return ZELBEAM_ENOMEM;
  const int count = last - first + 1;
  if (beam->method.method != ZELBEAM_METHOD_CLEANSC || count < split_from_bins) {
    return bins_power(*beam, state, 0, {first, last}, csm_of_bin, power);
  }
  // The second half of the bins on a thread of its own, into a map of its own added after.
  const int middle = first + count / 2;
  int second_code = ZELBEAM_ENOMEM;
  try {
    state.second_power.resize(beam->points);
    std::thread helper([&] {
      second_code =
          bins_power(*beam, state, 1, {middle, last}, csm_of_bin, state.second_power.data());
    });
    const int code = bins_power(*beam, state, 0, {first, middle - 1}, csm_of_bin, power);
    helper.join();
    if (code != ZELBEAM_OK) return code;
  } catch (const std::bad_alloc &) {
    return ZELBEAM_ENOMEM;
  } catch (const std::system_error &) {
    // No thread to be had: the whole band here.
    return bins_power(*beam, state, 0, {first, last}, csm_of_bin, power);
  }
  if (second_code != ZELBEAM_OK) return second_code;
  for (size_t g = 0; g < beam->points; ++g) power[g] += state.second_power[g];
  return ZELBEAM_OK;
}

}  // namespace zelbeam_detail

namespace {

// Whether point (i, j) is not below any of its neighbours and holds some power.
bool is_local_maximum(const zelbeam &beam, const double *map_db, int i, int j) {
  const double level = map_db[static_cast<size_t>(i) * beam.ny + j];
  if (!(level > floor_db)) return false;
  for (int di = -1; di <= 1; ++di) {
    for (int dj = -1; dj <= 1; ++dj) {
      const int a = i + di, b = j + dj;
      if ((di == 0 && dj == 0) || a < 0 || b < 0 || a >= beam.nx || b >= beam.ny) continue;
      if (level < map_db[static_cast<size_t>(a) * beam.ny + b]) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

void zelbeam_method_default(zelbeam_method_settings_t *method) {
  if (method == nullptr) return;
  *method = zelbeam_method_settings_t{ZELBEAM_METHOD_CONVENTIONAL, 1.0, 1, 0.6, 0, 3};
}

void zelbeam_set_method(zelbeam_t *beam, const zelbeam_method_settings_t *method,
                        zelbeam_error *err) {
  if (beam == nullptr || method == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  const int code = check_method(*method, beam->mics);
  if (code == ZELBEAM_OK) beam->method = *method;
  zelbeam_report(err, code);
}

void zelbeam_get_method(const zelbeam_t *beam, zelbeam_method_settings_t *method,
                        zelbeam_error *err) {
  if (beam == nullptr || method == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  *method = beam->method;
  zelbeam_report(err, ZELBEAM_OK);
}

int zelbeam_map_sources(const zelbeam_t *beam, const double *map_db, zelbeam_peak_t *sources,
                        int max, zelbeam_error *err) {
  if (beam == nullptr || map_db == nullptr || (sources == nullptr && max > 0)) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return 0;
  }
  std::vector<size_t> found;
  try {
    for (int i = 0; i < beam->nx; ++i) {
      for (int j = 0; j < beam->ny; ++j) {
        if (is_local_maximum(*beam, map_db, i, j)) {
          found.push_back(static_cast<size_t>(i) * beam->ny + j);
        }
      }
    }
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
    return 0;
  }
  std::stable_sort(found.begin(), found.end(),
                   [&](size_t a, size_t b) { return map_db[a] > map_db[b]; });
  const int count = std::min(std::max(max, 0), static_cast<int>(found.size()));
  for (int n = 0; n < count; ++n) {
    const size_t g = found[n];
    zelbeam_peak_t &s = sources[n];
    s.i = static_cast<int>(g / beam->ny);
    s.j = static_cast<int>(g % beam->ny);
    s.x = beam->gx[s.i];
    s.y = beam->gy[s.j];
    s.z = beam->gz;
    s.level_db = map_db[g];
  }
  zelbeam_report(err, ZELBEAM_OK);
  return count;
}

}  // extern "C"
