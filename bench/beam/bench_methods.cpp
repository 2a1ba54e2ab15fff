// Speed of the high-resolution methods.
//   bench_methods [--seconds S]
// Live: the camera's case (41 x 41, third octave at 4 kHz, 1024-point blocks, 50 % overlap,
// 0.25 s window, 64 microphones), the reference recording looped for S seconds of input and
// pushed in 1/10 s pieces with one map after each: CPU per map, the maps a second one core
// sustains and the CPU-s per second at 10 maps/s, per method.
// Offline: CLEAN-SC of 1.5 s (the recording looped) at 1.6 kHz, third octave, against a
// straightforward CLEAN-SC written here from the formulas (plain loops in double) in the same
// run, split into the cross-spectral matrix and the map (dirty map and iterations).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <fftw3.h>

#include "bench_reference.h"
#include "bench_timing.h"
#include "zelbeam.h"

namespace {

using zelbench::cpu_seconds;

// Constants shared by the live and offline parts and by the baseline; the baseline's steering uses
// rate and sound directly, so they must agree with what the library assumes for the two maps to
// match.
constexpr int channels = 64;
constexpr double rate = 44100, sound = 343;
// The baseline places points at x_min + column·0.01 and y_min + row·0.01 for 41 columns and rows,
// so from -0.2 this spans to +0.2 and must describe the same 41 x 41 points the library maps.
const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
using cplx = std::complex<double>;

// Repeats the recording cyclically up to `frames`: with 8192 frames held, output frame 8192 copies
// frame 0. Needs at least one frame in signal, since f % have divides by it.
std::vector<float> looped(const std::vector<float> &signal, size_t frames) {
  const size_t have = signal.size() / channels;
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    std::memcpy(&out[f * channels], &signal[(f % have) * channels], channels * sizeof(float));
  }
  return out;
}

// Default settings (nullptr) with only the method changed; one component and gamma 4 apply to
// every method, and gamma 4 is the "(4)" in the functional method's label.
zelbeam_t *make_beam(const zelbeam_geometry_t *geometry, int method) {
  zelbeam_error err = 0;
  zelbeam_t *beam = zelbeam_create(geometry, &grid, nullptr, &err);
  zelbeam_method_settings_t m;
  zelbeam_method_default(&m);
  m.method = method;
  m.components = 1;
  m.gamma = 4;
  zelbeam_set_method(beam, &m, &err);
  // err is checked once, after both create and set_method, so a failure in either ends the
  // program.
  if (beam == nullptr || err != ZELBEAM_OK) {
    std::fprintf(stderr, "bench_methods: %s\n", zelbeam_strerror(err));
    std::exit(1);
  }
  return beam;
}

void live(const zelbeam_geometry_t *geometry, const std::vector<float> &signal, double seconds) {
  std::printf(
      "live: 41 x 41, third octave at 4 kHz, 1024-point blocks, 50 %% overlap, 0.25 s "
      "window, a map every 0.1 s of input\n");
  std::printf("  %-14s %12s %12s %12s %16s   %s\n", "method", "ms CPU/map", "ms wall/map",
              "maps/s/core", "CPU-s/s at 10/s", "aim");
  const char *names[] = {"conventional", "CLEAN-SC", "orthogonal", "functional (4)"};
  const char *aims[] = {"", ">= 10 maps/s", ">= 20 maps/s", ">= 10 maps/s"};
  // 4410 frames, a tenth of a second of input, pushed before each map.
  const size_t piece = static_cast<size_t>(rate / 10);
  const std::vector<float> input = looped(signal, static_cast<size_t>(seconds * rate));
  const size_t frames = input.size() / channels;
  // Method numbers 0 to 3 index names and aims in the same order.
  for (int method = 0; method < 4; ++method) {
    zelbeam_t *beam = make_beam(geometry, method);
    std::vector<double> map(41 * 41);
    zelbeam_error err = 0;
    int maps = 0;
    double cpu = 0, wall = 0;
    // Only whole pieces are pushed: 10 s is 441000 frames, exactly 100 pieces.
    for (size_t at = 0; at + piece <= frames; at += piece) {
      const double t0 = cpu_seconds();
      const auto w0 = std::chrono::steady_clock::now();
      zelbeam_push(beam, &input[at * channels], piece, channels, &err);
      zelbeam_live_map(beam, 4000, ZELBEAM_BAND_THIRD, map.data(), nullptr, &err);
      // The first quarter second fills the window; it is not counted.
      if (at >= static_cast<size_t>(rate / 4)) {
        // The first counted piece starts at 13230, the first multiple of 4410 at or past 11025, so
        // 10 s gives 97 counted maps and 1 s gives 7; maps is never zero because main demands
        // seconds >= 1.
        cpu += cpu_seconds() - t0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        ++maps;
      }
    }
    // The last column is CPU seconds spent per second of input when ten maps are made each second:
    // 10 times the CPU per map.
    std::printf("  %-14s %12.1f %12.1f %12.1f %16.3f   %s\n", names[method], cpu / maps * 1e3,
                wall / maps * 1e3, maps / cpu, 10 * cpu / maps, aims[method]);
    zelbeam_delete(beam);
  }
}

// CLEAN-SC as the formulas read, in plain loops: spectra, the matrix, the dirty map point by
// point, and the iterations with the eigen form over every point.
struct Straightforward {
  // One coordinate per channel, filled by the caller before spectra or cleansc run.
  std::vector<double> mx, my, mz;
  // Fixed at 1024-point blocks and 50 % overlap; first and last are the band's bins, set by the
  // caller before spectra.
  int n = 1024, hop = 512, first = 0, last = 0;
  std::vector<std::vector<cplx>> csm;  // per bin, M*M

  // Hann-windowed one-sided spectra of each block and channel, summed as outer products per bin
  // into csm, then scaled.
  void spectra(const std::vector<float> &samples) {
    const size_t frames = samples.size() / channels;
    std::vector<double> in(n), window(n);
    std::vector<cplx> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(
        n, in.data(), reinterpret_cast<fftw_complex *>(out.data()), FFTW_ESTIMATE);
    double energy = 0;
    for (int k = 0; k < n; ++k) {
      window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / (n - 1));
      energy += window[k] * window[k];
    }
    const int nb = last - first + 1;
    csm.assign(nb, std::vector<cplx>(channels * channels));
    std::vector<cplx> x(static_cast<size_t>(nb) * channels);
    // Needs frames >= n; for 1.5 s (66150 frames) this is 65126 / 512 + 1 = 128 blocks.
    const size_t blocks = (frames - n) / hop + 1;
    for (size_t b = 0; b < blocks; ++b) {
      for (int m = 0; m < channels; ++m) {
        for (int k = 0; k < n; ++k) in[k] = window[k] * samples[(b * hop + k) * channels + m];
        fftw_execute(plan);
        for (int k = 0; k < nb; ++k) x[k * channels + m] = out[first + k];
      }
      for (int k = 0; k < nb; ++k)
        for (int i = 0; i < channels; ++i)
          for (int j = 0; j < channels; ++j)
            csm[k][i * channels + j] += x[k * channels + i] * std::conj(x[k * channels + j]);
    }
    // A continuous block count, 2·66150/1024 - 1 ≈ 128.2 for 1.5 s, used in place of the integer
    // count; the factor 2 keeps the power of the one-sided spectrum and energy undoes the window.
    const double kk = 2.0 * frames / n - 1;
    for (auto &c : csm)
      for (cplx &v : c) v *= 2.0 / (n * energy * kk);
    fftw_destroy_plan(plan);
  }

  // True level, diagonal removed; returns the clean map's power per point.
  std::vector<double> cleansc(double *dirty_seconds) {
    const int points = 41 * 41, M = channels;
    // nf = 64/63 makes up for the diagonal left out of each sum; damp is the share of each peak
    // removed per iteration.
    const double nf = M / (M - 1.0), damp = 0.6;
    std::vector<double> total(points, 0.0);
    std::vector<cplx> v(static_cast<size_t>(points) * M), w(M), d(M), p(M), next(M);
    std::vector<double> s(points), r0(points), dirty(points);
    std::vector<float> clean(points);
    *dirty_seconds = 0;
    for (int bin = first; bin <= last; ++bin) {
      // A copy, so subtracting sources below never alters csm and every bin starts from its
      // measured matrix.
      std::vector<cplx> c = csm[bin - first];
      const double kappa = 2 * std::numbers::pi * bin * (rate / n) / sound;
      const double t0 = cpu_seconds();
      for (int g = 0; g < points; ++g) {
        const int column = g / 41, row = g % 41;
        const double gx = grid.x_min + column * 0.01, gy = grid.y_min + row * 0.01;
        r0[g] = std::hypot(gx, gy, grid.z);
        double inv = 0;
        for (int m = 0; m < M; ++m) {
          const double r = std::hypot(gx - mx[m], gy - my[m], grid.z - mz[m]);
          v[g * M + m] = std::exp(cplx(0, -kappa * r)) / r;
          inv += 1 / (r * r);
        }
        // True-level steering h = v·e^{jκ·r0}/(r0·Σ1/r²) gives h^H C h = s·v^H C v, because the
        // common phase cancels; s is that remaining factor.
        s[g] = 1 / ((r0[g] * inv) * (r0[g] * inv));
        cplx sum = 0;
        for (int i = 0; i < M; ++i)
          for (int j = 0; j < M; ++j)
            if (i != j) sum += std::conj(v[g * M + i]) * c[i * M + j] * v[g * M + j];
        dirty[g] = nf * s[g] * sum.real();
      }
      *dirty_seconds += cpu_seconds() - t0;
      std::fill(clean.begin(), clean.end(), 0.0f);
      std::vector<double> history;
      // At most 2M = 128 sources per bin.
      for (int j = 0; j < 2 * M; ++j) {
        const int at =
            static_cast<int>(std::max_element(dirty.begin(), dirty.end()) - dirty.begin());
        const double peak = dirty[at];
        clean[at] = static_cast<float>(clean[at] + damp * peak);
        history.push_back(peak);
        // Stops once the peak exceeds the one three iterations back, a sign the map is no longer
        // shrinking; this peak has already been added to clean.
        if (j > 3 && peak > history[j - 3]) break;
        const int column = at / 41, row = at % 41;
        const double gx = grid.x_min + column * 0.01, gy = grid.y_min + row * 0.01;
        double aa = 0;
        for (int m = 0; m < M; ++m) {
          const double r = std::hypot(gx - mx[m], gy - my[m], grid.z - mz[m]);
          const float phase = static_cast<float>(kappa * (r - r0[at]));
          w[m] = (r0[at] / r) * cplx(std::cos(phase), -std::sin(phase));
          aa += std::norm(w[m]);
        }
        // The steering for the peak point scaled by √nf over its squared norm, so that nf enters
        // the source vector built from it.
        for (cplx &x : w) x *= std::sqrt(nf) / aa;
        // d is (C minus its diagonal)·w divided by the peak, the source's coherent part without
        // the diagonal.
        for (int i = 0; i < M; ++i) {
          cplx sum = 0;
          for (int k = 0; k < M; ++k)
            if (k != i) sum += c[i * M + k] * w[k];
          d[i] = sum / peak;
        }
        p = w;
        // Twenty fixed-point rounds with no convergence test, re-estimating the source vector p;
        // |p|²·w puts back the diagonal terms d leaves out, and den normalises each round.
        for (int it = 0; it < 20; ++it) {
          double den = 1;
          for (int m = 0; m < M; ++m) den += std::norm(w[m]) * std::norm(p[m]);
          for (int m = 0; m < M; ++m) next[m] = (d[m] + std::norm(p[m]) * w[m]) / std::sqrt(den);
          p = next;
        }
        // Subtracts the source's own map from the dirty map, diagonal removed the same way as
        // above: |p^H v|² less Σ|p|²|v|².
        for (int g = 0; g < points; ++g) {
          cplx proj = 0;
          double diag = 0;
          for (int m = 0; m < M; ++m) {
            proj += std::conj(p[m]) * v[g * M + m];
            diag += std::norm(p[m]) * std::norm(v[g * M + m]);
          }
          dirty[g] -= damp * peak * nf * s[g] * (std::norm(proj) - diag);
        }
        // Removes the source from this bin's matrix so the next iteration's d sees only what
        // remains.
        for (int i = 0; i < M; ++i)
          for (int k = 0; k < M; ++k) c[i * M + k] -= damp * peak * p[i] * std::conj(p[k]);
      }
      // Powers of all bins in the band add up in total.
      for (int g = 0; g < points; ++g) total[g] += clean[g];
    }
    return total;
  }
};

void offline(const zelbeam_geometry_t *geometry, const std::vector<float> &signal) {
  // 1.5 s is 66150 frames, the 8192-frame recording repeated.
  const std::vector<float> input = looped(signal, static_cast<size_t>(1.5 * rate));
  const size_t frames = input.size() / channels;
  zelbeam_t *beam = make_beam(geometry, ZELBEAM_METHOD_CLEANSC);
  zelbeam_error err = 0;
  const double freq = 1600;
  const int band = ZELBEAM_BAND_THIRD;
  // Library timing runs from creating the CSM to the end of the map; t1 separates the matrix from
  // the map.
  const double t0 = cpu_seconds();
  zelbeam_csm_t *csm = zelbeam_csm_create(beam, &freq, &band, 1, &err);
  zelbeam_csm_push(csm, input.data(), frames, channels, &err);
  const double t1 = cpu_seconds();
  std::vector<double> ours(41 * 41);
  zelbeam_map_csm(beam, csm, freq, band, ours.data(), nullptr, &err);
  const double t2 = cpu_seconds();
  // An error from any of the three library calls ends the run here, before the baseline spends its
  // time.
  if (err != ZELBEAM_OK) {
    std::fprintf(stderr, "bench_methods: %s\n", zelbeam_strerror(err));
    std::exit(1);
  }

  Straightforward base;
  for (int m = 0; m < channels; ++m) {
    double xyz[3];
    zelbeam_geometry_position(geometry, m, xyz, &err);
    base.mx.push_back(xyz[0]);
    base.my.push_back(xyz[1]);
    base.mz.push_back(xyz[2]);
  }
  // The baseline takes the library's bins for the band so both sum over the same bins.
  zelbeam_band_bins(beam, freq, band, &base.first, &base.last, &err);
  const double b0 = cpu_seconds();
  base.spectra(input);
  const double b1 = cpu_seconds();
  double dirty = 0;
  const std::vector<double> power = base.cleansc(&dirty);
  const double b2 = cpu_seconds();
  int differ = 0;
  double worst = 0;
  for (size_t g = 0; g < ours.size(); ++g) {
    // Level in dB re 4e-10; zero power is floored at 1e-35, which is -350 dB, so -349.9 marks a
    // point with no power.
    const double theirs = 10 * std::log10(std::max(power[g] / 4e-10, 1e-35));
    // Counts points where exactly one map has power; the largest difference is taken only where
    // both have power.
    if ((theirs > -349.9) != (ours[g] > -349.9)) ++differ;
    if (theirs > -349.9 && ours[g] > -349.9) worst = std::max(worst, std::fabs(theirs - ours[g]));
  }
  std::printf(
      "\noffline CLEAN-SC: 1.5 s x 64 channels, third octave at 1.6 kHz (bins %d..%d), "
      "41 x 41, CPU seconds\n",
      base.first, base.last);
  std::printf("  %-34s %10s %10s %8s\n", "", "library", "baseline", "ratio");
  // Ratios are baseline over library, so above 1 means the library is faster.
  std::printf("  %-34s %10.4f %10.4f %7.0fx\n", "cross-spectral matrix", t1 - t0, b1 - b0,
              (b1 - b0) / (t1 - t0));
  std::printf("  %-34s %10.4f %10.4f %7.0fx\n", "map: dirty map + iterations", t2 - t1, b2 - b1,
              (b2 - b1) / (t2 - t1));
  std::printf("  %-34s %10s %10.4f\n", "  of which the baseline's dirty map", "", dirty);
  std::printf("  %-34s %10.4f %10.4f %7.0fx\n", "total", t2 - t0, b2 - b0, (b2 - b0) / (t2 - t0));
  std::printf("  agreement: %d points differ in having power, max |dL| %.1e dB\n", differ, worst);
  zelbeam_csm_free(csm);
  zelbeam_delete(beam);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  // Arguments are read in pairs; an unknown flag's value is skipped and a lone trailing argument
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  // Written as !(>= 1) so a value atof reads as NaN is refused as well as anything below one
  // second.
  if (!(seconds >= 1)) {
    std::fprintf(stderr, "usage: bench_methods [--seconds S>=1]\n");
    return 2;
  }
  // Ends the program with a message when the array or the recording is missing.
  const zelbench::Reference reference = zelbench::load_reference("bench_methods");
  zelbeam_geometry_t *geometry = reference.geometry;
  const std::vector<float> &signal = reference.signal;
  live(geometry, signal, seconds);
  offline(geometry, signal);
  // The geometry came from load_reference and is freed here once both parts are done.
  zelbeam_geometry_free(geometry);
  return 0;
}
