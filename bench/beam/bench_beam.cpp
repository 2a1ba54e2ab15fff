// Beamforming speed: libzelbeam beside a straightforward beamformer written here (per grid point
// and bin, h^H C h over the full cross-spectral matrix, in double), both on the reference
// recording, in one run.
//   bench_beam [--rounds N] [--seconds S]
//   bench_beam --file RECORDING.h5 [--baseline 0|1]
// File: the stages of a map of a recording read from disk (8 kHz third octave, 41 x 41, 1024,
// 50 %), in CPU seconds: reading through zelbeam's frame source, the transforms (a CSM of one bin),
// the CSM of the band's bins (the difference), the map; then the straightforward beamformer on the
// whole recording read into memory.
// Whole signal: one 41 x 41 map from the 8192-frame recording, best of N rounds each.
// Live: 41 x 41 third-octave map at 8 kHz, 1024-point blocks, 50 % overlap, 0.25 s window, the
// recording looped for S seconds of input, pushed in 1/25 s pieces with one map after each.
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
#include "reader.h"
#include "zelbeam.h"

namespace {

using zelbench::best_seconds;
using zelbench::cpu_seconds;

constexpr int channels = 64;
constexpr double rate = 44100;
constexpr double sound = 343;
const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};

using cplx = std::complex<double>;

// The microphones' x and y, which the straightforward beamformer takes.
void microphone_positions(const zelbeam_geometry_t *geometry, std::vector<double> *mx,
                          std::vector<double> *my) {
  mx->assign(channels, 0.0);
  my->assign(channels, 0.0);
  for (int m = 0; m < channels; ++m) {
    double xyz[3];
    zelbeam_geometry_position(geometry, m, xyz, nullptr);
    (*mx)[m] = xyz[0];
    (*my)[m] = xyz[1];
  }
}

struct Case {
  const char *name;
  int block, overlap, steer, band;
  double freq;
};

// What one writes first, from the textbook: spectra, the cross-spectral matrix of the band's
// bins, then for every grid point and bin the steering vector and h^H C h over the whole matrix.
class Straightforward {
 public:
  Straightforward(const std::vector<double> &mx, const std::vector<double> &my, const Case &c)
      : mx_(mx), my_(my), n_(c.block), hop_(c.block * (100 - c.overlap) / 100) {
    in_.resize(n_);
    out_.resize(n_ / 2 + 1);
    plan_ = fftw_plan_dft_r2c_1d(n_, in_.data(), reinterpret_cast<fftw_complex *>(out_.data()),
                                 FFTW_ESTIMATE);
    for (int n = 0; n < n_; ++n)
      window_.push_back(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (n_ - 1)));
  }
  ~Straightforward() { fftw_destroy_plan(plan_); }

  // The band's bins as the library chooses them.
  void set_bins(int first, int last) {
    first_ = first;
    last_ = last;
  }

  // Cross-spectral matrix of the band's bins over the blocks starting at frames [from, to).
  void spectra(const float *samples, size_t from, size_t blocks, double k_average) {
    const int nb = last_ - first_ + 1;
    csm_.assign(static_cast<size_t>(nb) * channels * channels, cplx{});
    std::vector<cplx> x(static_cast<size_t>(nb) * channels);
    double energy = 0;
    for (double w : window_) energy += w * w;
    for (size_t b = 0; b < blocks; ++b) {
      for (int m = 0; m < channels; ++m) {
        for (int n = 0; n < n_; ++n) {
          in_[n] = window_[n] * samples[(from + b * hop_ + n) * channels + m];
        }
        fftw_execute(plan_);
        for (int k = 0; k < nb; ++k) x[k * channels + m] = out_[first_ + k];
      }
      for (int k = 0; k < nb; ++k) {
        for (int i = 0; i < channels; ++i) {
          for (int j = 0; j < channels; ++j) {
            csm_[(k * channels + i) * channels + j] +=
                x[k * channels + i] * std::conj(x[k * channels + j]);
          }
        }
      }
    }
    const double scale = 2.0 / (n_ * energy * k_average);
    for (cplx &v : csm_) v *= scale;
  }

  // The map in dB: true-level steering, the diagonal left out and scaled by M/(M-1).
  std::vector<double> map() const {
    const int nx = 41, ny = 41, nb = last_ - first_ + 1;
    std::vector<double> levels(static_cast<size_t>(nx) * ny);
    std::vector<cplx> h(channels);
    const double width = rate / n_;
    for (int i = 0; i < nx; ++i) {
      for (int j = 0; j < ny; ++j) {
        const double gx = grid.x_min + i * 0.01, gy = grid.y_min + j * 0.01, gz = grid.z;
        const double r0 = std::sqrt(gx * gx + gy * gy + gz * gz);
        double power = 0;
        for (int k = 0; k < nb; ++k) {
          const double kappa = 2 * std::numbers::pi * (first_ + k) * width / sound;
          double norm = 0;
          for (int m = 0; m < channels; ++m) {
            const double r = std::hypot(gx - mx_[m], gy - my_[m], gz);
            h[m] = (r0 / r) * std::exp(cplx(0, -kappa * (r - r0)));
            norm += std::norm(h[m]);
          }
          for (int m = 0; m < channels; ++m) h[m] /= norm;
          // h^H (C - diag C) h, as (C h) first and then h^H of it.
          cplx sum = 0;
          const cplx *c = csm_.data() + static_cast<size_t>(k) * channels * channels;
          for (int a = 0; a < channels; ++a) {
            cplx row = 0;
            for (int b = 0; b < channels; ++b) row += c[a * channels + b] * h[b];
            row -= c[a * channels + a] * h[a];
            sum += std::conj(h[a]) * row;
          }
          power += std::max(0.0, sum.real() * channels / (channels - 1.0));
        }
        levels[i * ny + j] = 10 * std::log10(std::max(power / 4e-10, 1e-35));
      }
    }
    return levels;
  }

 private:
  std::vector<double> mx_, my_;
  int n_, hop_;
  int first_ = 0, last_ = 0;
  std::vector<double> window_, in_;
  std::vector<cplx> out_, csm_;
  fftw_plan plan_;
};

double max_deviation(const std::vector<double> &a, const std::vector<double> &b) {
  const double top = *std::max_element(a.begin(), a.end());
  double worst = 0;
  for (size_t g = 0; g < a.size(); ++g) {
    if (a[g] >= top - 20) worst = std::max(worst, std::fabs(a[g] - b[g]));
  }
  return worst;
}

zelbeam_t *make_beam(const zelbeam_geometry_t *geometry, const Case &c, double window) {
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.block = c.block;
  settings.overlap = c.overlap;
  settings.steer = c.steer;
  settings.window = window;
  zelbeam_error err = 0;
  zelbeam_t *beam = zelbeam_create(geometry, &grid, &settings, &err);
  if (beam == nullptr) {
    std::fprintf(stderr, "bench_beam: zelbeam_create: %s\n", zelbeam_strerror(err));
    std::exit(1);
  }
  return beam;
}

// One whole-signal case: the library's time, the baseline's, their ratio and their agreement.
void whole_signal(const zelbeam_geometry_t *geometry, const std::vector<double> &mx,
                  const std::vector<double> &my, const std::vector<float> &signal, const Case &c,
                  int rounds) {
  const size_t frames = signal.size() / channels;
  zelbeam_t *beam = make_beam(geometry, c, 0.25);
  zelbeam_error err = 0;
  int first = 0, last = 0;
  zelbeam_band_bins(beam, c.freq, c.band, &first, &last, &err);
  std::vector<double> ours(41 * 41);
  const double lib = best_seconds(rounds, [&] {
    zelbeam_map_signal(beam, signal.data(), frames, channels, c.freq, c.band, ours.data(), nullptr,
                       &err);
  });
  Straightforward base(mx, my, c);
  base.set_bins(first, last);
  std::vector<double> theirs;
  const int hop = c.block * (100 - c.overlap) / 100;
  const size_t blocks = (frames - c.block) / hop + 1;
  const double v = static_cast<double>(c.block) / hop;
  const double k_average = v * frames / c.block - v + 1;
  const double baseline = best_seconds(std::max(1, rounds / 3), [&] {
    base.spectra(signal.data(), 0, blocks, k_average);
    theirs = base.map();
  });
  std::printf("%-34s %9.1f ms %9.1f ms %8.1fx   %.1e dB\n", c.name, lib * 1e3, baseline * 1e3,
              baseline / lib, max_deviation(theirs, ours));
  zelbeam_delete(beam);
}

// The live case: CPU seconds per second of input at 25 maps a second, and how many maps a second
// one core could produce that way; the baseline recomputes h^H C h per map.
void live(const zelbeam_geometry_t *geometry, const std::vector<double> &mx,
          const std::vector<double> &my, const std::vector<float> &signal, double seconds) {
  const Case c{"live", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD, 8000};
  zelbeam_t *beam = make_beam(geometry, c, 0.25);
  const size_t frames = signal.size() / channels;
  const size_t piece = static_cast<size_t>(rate / 25);
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<float> chunk(piece * channels);
  std::vector<double> map(41 * 41);
  zelbeam_error err = 0;
  size_t at = 0;
  int maps = 0;
  const double start = cpu_seconds();
  while (at + piece <= total) {
    for (size_t f = 0; f < piece; ++f) {
      std::memcpy(chunk.data() + f * channels, signal.data() + ((at + f) % frames) * channels,
                  channels * sizeof(float));
    }
    zelbeam_push(beam, chunk.data(), piece, channels, &err);
    zelbeam_live_map(beam, c.freq, c.band, map.data(), nullptr, &err);
    if (err != ZELBEAM_OK) {
      std::fprintf(stderr, "bench_beam: zelbeam_live_map: %s\n", zelbeam_strerror(err));
      std::exit(1);
    }
    at += piece;
    ++maps;
  }
  const double cpu = cpu_seconds() - start;
  const double input = static_cast<double>(at) / rate;
  const double per_second = cpu / input;

  // The baseline's cost per map: h^H C h over a cross-spectral matrix it is given for free (as
  // if kept up to date block by block), so only the map itself is timed.
  Straightforward base(mx, my, c);
  int first = 0, last = 0;
  zelbeam_band_bins(beam, c.freq, c.band, &first, &last, &err);
  base.set_bins(first, last);
  base.spectra(signal.data(), 0, 15, 15);
  const double t0 = cpu_seconds();
  const int base_maps = 2;
  for (int r = 0; r < base_maps; ++r) (void)base.map();
  const double base_per_map = (cpu_seconds() - t0) / base_maps;

  std::printf(
      "\nlive: 41 x 41, third octave at 8 kHz, 1024-point blocks, 50 %% overlap, 0.25 s "
      "window, %d maps over %.1f s of input\n",
      maps, input);
  std::printf("  %-40s %10.3f   (aim <= 0.25)\n", "CPU-s per second of input at 25 maps/s",
              per_second);
  std::printf("  %-40s %10.0f   (aim >= 25)\n", "maps per second one core sustains", maps / cpu);
  std::printf("  %-40s %10.1f   baseline %.2f maps/s, %.0fx\n",
              "ms of CPU per map (with its blocks)", cpu / maps * 1e3, 1 / base_per_map,
              base_per_map / (cpu / maps));
  zelbeam_delete(beam);
}

// Pushes the whole recording into a CSM of `freqs` (third octaves, or one bin with band 0), or
// only reads it when freqs is empty; returns the CPU seconds it took.
double read_into(const std::string &path, zelbeam_t *beam, const std::vector<double> &freqs,
                 int band, zelbeam_csm_t **kept) {
  const double start = cpu_seconds();
  std::string why;
  auto source = zelbeam_cli::open_recording(path, {}, &why);
  if (!source) {
    std::fprintf(stderr, "bench_beam: %s\n", why.c_str());
    std::exit(1);
  }
  zelbeam_csm_t *csm = nullptr;
  if (!freqs.empty()) {
    const std::vector<int> bands(freqs.size(), band);
    csm = zelbeam_csm_create(beam, freqs.data(), bands.data(), static_cast<int>(freqs.size()),
                             nullptr);
  }
  constexpr size_t piece = 16384;
  std::vector<float> frames(piece * source->channels());
  for (size_t got; (got = source->read(frames.data(), piece, &why)) > 0;) {
    if (csm != nullptr) zelbeam_csm_push(csm, frames.data(), got, source->channels(), nullptr);
  }
  const double took = cpu_seconds() - start;
  if (kept != nullptr) {
    *kept = csm;
  } else {
    zelbeam_csm_free(csm);
  }
  return took;
}

// The straightforward beamformer on a whole recording: read into memory, its spectra, its map.
double baseline_on_file(const std::string &path, const zelbeam_geometry_t *geometry,
                        const std::vector<double> &mx, const std::vector<double> &my) {
  const double start = cpu_seconds();
  std::string why;
  auto source = zelbeam_cli::open_recording(path, {}, &why);
  std::vector<float> signal(source->frames() * source->channels());
  for (size_t at = 0, got; (got = source->read(signal.data() + at * channels, 65536, &why)) > 0;)
    at += got;
  const Case c{"file", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD, 8000};
  zelbeam_t *beam = make_beam(geometry, c, 0.25);
  int first = 0, last = 0;
  zelbeam_band_bins(beam, c.freq, c.band, &first, &last, nullptr);
  zelbeam_delete(beam);
  Straightforward base(mx, my, c);
  base.set_bins(first, last);
  const size_t frames = source->frames(), blocks = (frames - 1024) / 512 + 1;
  base.spectra(signal.data(), 0, blocks, 2.0 * frames / 1024 - 1);
  (void)base.map();
  return cpu_seconds() - start;
}

int file_stages(const std::string &path, bool with_baseline) {
  const std::string data = ZELBEAM_BENCH_DATA;
  zelbeam_geometry_t *geometry = zelbeam_geometry_read((data + "/array_64.xml").c_str(), nullptr);
  const Case c{"file", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD, 8000};
  zelbeam_t *beam = make_beam(geometry, c, 0.25);
  const double read = read_into(path, beam, {}, 0, nullptr);
  const double one_bin = read_into(path, beam, {8000}, ZELBEAM_BAND_BIN, nullptr);
  zelbeam_csm_t *csm = nullptr;
  const double band = read_into(path, beam, {8000}, ZELBEAM_BAND_THIRD, &csm);
  std::vector<double> map(41 * 41);
  const double t0 = cpu_seconds();
  zelbeam_map_csm(beam, csm, 8000, ZELBEAM_BAND_THIRD, map.data(), nullptr, nullptr);
  const double mapping = cpu_seconds() - t0;
  std::printf("%s: %zu blocks; CPU seconds by stage\n", path.c_str(),
              zelbeam_csm_blocks(csm, nullptr));
  std::printf("  %-44s %8.3f\n", "read (frame source alone)", read);
  std::printf("  %-44s %8.3f\n", "transforms (CSM of one bin, less reading)", one_bin - read);
  std::printf("  %-44s %8.3f\n", "CSM of the band's 43 bins (less the above)", band - one_bin);
  std::printf("  %-44s %8.3f\n", "map (41 x 41, 43 bins)", mapping);
  std::printf("  %-44s %8.3f\n", "sum", band + mapping);
  if (with_baseline) {
    std::vector<double> mx, my;
    microphone_positions(geometry, &mx, &my);
    const double base = baseline_on_file(path, geometry, mx, my);
    std::printf("  %-44s %8.3f   %.1fx the sum\n", "straightforward baseline (in memory)", base,
                base / (band + mapping));
  }
  zelbeam_csm_free(csm);
  zelbeam_delete(beam);
  zelbeam_geometry_free(geometry);
  return 0;
}

}  // namespace

// zelbeam refuses samples that are not finite numbers as it reads them: the scan beside the
// cross-spectral matrix of the same frames, the work it adds to.
void finite_check(const zelbeam_geometry_t *geometry, const std::vector<float> &signal,
                  int rounds) {
  zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  zelbeam_error err = 0;
  zelbeam_t *beam = zelbeam_create(geometry, &grid, &settings, &err);
  const double freq = 4000;
  const int band = ZELBEAM_BAND_THIRD;
  const size_t frames = signal.size() / channels;
  const double push = best_seconds(rounds, [&] {
    zelbeam_csm_t *csm = zelbeam_csm_create(beam, &freq, &band, 1, &err);
    zelbeam_csm_push(csm, signal.data(), frames, channels, &err);
    zelbeam_csm_free(csm);
  });
  bool found = false;
  const double scan = best_seconds(rounds * 10, [&] {
    size_t frame = 0;
    int channel = 0;
    found =
        zelbeam_cli::find_non_finite(signal.data(), frames, channels, &frame, &channel) || found;
  });
  std::printf("\nreading check: every sample finite, 8192 frames x 64 channels\n");
  std::printf("  %-40s %10.3f ms\n", "scan for samples that are no numbers", scan * 1e3);
  std::printf("  %-40s %10.3f ms   the scan adds %.2f%%%s\n", "cross-spectral matrix, one band",
              push * 1e3, 100 * scan / push, found ? " (found one?)" : "");
  zelbeam_delete(beam);
}

int main(int argc, char **argv) {
  int rounds = 9;
  double seconds = 20;
  std::string file;
  bool with_baseline = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--file") == 0) {
      file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--baseline") == 0) {
      with_baseline = std::atoi(argv[i + 1]) != 0;
    }
  }
  if (!file.empty()) return file_stages(file, with_baseline);
  if (rounds < 1 || !(seconds >= 1)) {
    std::fprintf(
        stderr, "usage: bench_beam [--rounds N] [--seconds S>=1] | --file F.h5 [--baseline 0|1]\n");
    return 2;
  }
  const zelbench::Reference reference = zelbench::load_reference("bench_beam");
  zelbeam_geometry_t *geometry = reference.geometry;
  const std::vector<float> &signal = reference.signal;
  std::vector<double> mx, my;
  microphone_positions(geometry, &mx, &my);
  std::printf(
      "whole signal: 41 x 41 map, 8192 frames x 64 channels, true level, diagonal removed\n");
  std::printf("%-34s %12s %12s %9s   %s\n", "case", "library", "baseline", "ratio",
              "max |dL| within 20 dB");
  const Case cases[] = {
      {"1024 50% third 4000 Hz (reference)", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD,
       4000},
      {"1024 50% third 8000 Hz", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD, 8000},
      {"1024 50% octave 4000 Hz", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_OCTAVE, 4000},
      {"256 0% third 8000 Hz", 256, 0, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_BAND_THIRD, 8000},
  };
  for (const Case &c : cases) whole_signal(geometry, mx, my, signal, c, rounds);
  live(geometry, mx, my, signal, seconds);
  finite_check(geometry, signal, rounds);
  zelbeam_geometry_free(geometry);
  return 0;
}
