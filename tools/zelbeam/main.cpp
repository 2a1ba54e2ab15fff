// zelbeam: a beamforming map from a recording.
#include <zelbeam.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "listen.h"
#include "npy.h"
#include "options.h"
#include "picture.h"
#include "joined.h"
#include "reader.h"
#include "tool_main.h"

namespace {

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;
using Csm = std::unique_ptr<zelbeam_csm_t, decltype(&zelbeam_csm_free)>;

// Status 1 is for failures at run time; argument faults return 2 directly.
int fail(const std::string &why) {
  std::fprintf(stderr, "zelbeam: %s\n", why.c_str());
  return 1;
}

// The map is stored with x along i (nx rows) and y along j, so map[i * ny + j]. Coordinates come
// from x_min and y_min plus index times increment, not from the maxima.
std::string csv_of(const double *map, int nx, int ny, const zelbeam_grid_t &g) {
  std::string text = "x,y,z,level_db\n";
  char line[128];
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      std::snprintf(line, sizeof line, "%.6f,%.6f,%.6f,%.6f\n", g.x_min + i * g.increment,
                    g.y_min + j * g.increment, g.z, map[i * ny + j]);
      text += line;
    }
  return text;
}

std::string write_text(const std::string &path, const std::string &text) {
  // fclose is the deleter. It is released before the explicit fclose, so a close error is reported
  // and the file is not closed twice.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "w"), std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fclose(file.release()) != 0)
    return "cannot write '" + path + "': " + std::strerror(errno);
  return "";
}

// The maps of every frequency asked for, in the order given.
struct Maps {
  // Set by map_all from zelbeam_map_size.
  int nx = 0, ny = 0;
  // One nx*ny map per frequency; peaks holds the matching peak at the same index.
  std::vector<std::vector<double>> levels;
  std::vector<zelbeam_peak_t> peaks;
};

// Grid coordinates along one axis, as the library spaces them.
std::vector<double> axis(double lo, double hi, int n) {
  std::vector<double> values(n, lo);
  // Example: lo 0, hi 1, n 5 gives 0, 0.25, 0.5, 0.75, 1. When n is 1, only lo.
  for (int i = 1; i < n; ++i) values[i] = lo + i * (hi - lo) / (n - 1);
  return values;
}

std::string npz_of(const zelbeam_cli::Options &o, const Maps &maps) {
  std::vector<std::pair<std::string, std::string>> members;
  // Each map is stored under its frequency's command-line text, followed by the x and y axes.
  for (size_t f = 0; f < maps.levels.size(); ++f)
    members.emplace_back(o.freq_texts[f],
                         zelbeam_tools::npy_bytes(maps.levels[f], maps.nx, maps.ny));
  members.emplace_back("x", zelbeam_tools::npy_bytes_1d(axis(o.grid.x_min, o.grid.x_max, maps.nx)));
  members.emplace_back("y", zelbeam_tools::npy_bytes_1d(axis(o.grid.y_min, o.grid.y_max, maps.ny)));
  return zelbeam_tools::npz_bytes(members);
}

std::string write_output(const zelbeam_cli::Options &o, const zelbeam_geometry_t *geometry,
                         const Maps &maps) {
  using zelbeam_cli::OutputType;
  // The npy, csv and png outputs hold only the first frequency's map; npz holds them all.
  const std::vector<double> &map = maps.levels.front();
  const int nx = maps.nx, ny = maps.ny;
  switch (o.output_type) {
    case OutputType::npy:
      if (!zelbeam_tools::write_npy(o.output, map, nx, ny))
        return "cannot write '" + o.output + "': " + std::strerror(errno);
      return "";
    case OutputType::npz:
      if (!zelbeam_tools::write_bytes(o.output, npz_of(o, maps)))
        return "cannot write '" + o.output + "': " + std::strerror(errno);
      return "";
    case OutputType::csv: {
      return write_text(o.output, csv_of(map.data(), nx, ny, o.grid));
    }
    case OutputType::png: {
      // The microphone list starts empty and gets the x,y of each microphone not left out. The
      // peak is the first frequency's.
      zelbeam_cli::MapPicture picture{map.data(), nx, ny, o.grid, {}, maps.peaks.front()};
      const int count = zelbeam_geometry_count(geometry, nullptr);
      for (int m = 0; m < count; ++m) {
        if (zelbeam_geometry_is_left_out(geometry, m, nullptr)) continue;
        double xyz[3] = {0, 0, 0};
        zelbeam_geometry_position(geometry, m, xyz, nullptr);
        picture.microphones.push_back({xyz[0], xyz[1]});
      }
      return zelbeam_cli::write_png(o.output, picture);
    }
    case OutputType::none:
    case OutputType::wav:  // sound, written by --listen
      break;
  }
  return "";
}

// A band with no FFT bin is a bad argument (exit 2), found once the rate and block are known;
// a frequency past fs/2 is reported as the library words it.
int check_bands(const zelbeam_cli::Options &o, const zelbeam_t *beam) {
  // Indexed by o.band, for the message only.
  static const char *const names[] = {"bin", "octave", "", "third-octave"};
  for (size_t f = 0; f < o.freqs.size(); ++f) {
    zelbeam_error err = ZELBEAM_OK;
    int first = 0, last = 0;
    zelbeam_band_bins(beam, o.freqs[f], o.band, &first, &last, &err);
    // Only a band with no bin counts as a bad argument. The message lists every frequency as given
    // and names the one that failed.
    if (err == ZELBEAM_EBAND) {
      std::string list;
      for (size_t i = 0; i < o.freq_texts.size(); ++i) list += (i > 0 ? "," : "") + o.freq_texts[i];
      std::fprintf(stderr, "zelbeam: invalid --freq '%s': no FFT bin in the %s band at %s Hz\n",
                   list.c_str(), names[o.band], o.freq_texts[f].c_str());
      return 2;
    }
    // Any other error, such as a frequency past fs/2, exits with status 1 and the library's text.
    if (err != ZELBEAM_OK) return fail(zelbeam_strerror(err));
  }
  return 0;
}

// Reads the recording once, piece by piece, into the cross-spectral matrix of every band. The
// matrix is pushed whole pieces only, whatever the files' own pieces: the library sums a push's
// blocks in single precision, so the same pushes make a split recording's map the very map of
// the whole.
std::string read_into(zelbeam_cli::FrameSource *source, zelbeam_csm_t *csm) {
  constexpr size_t piece = 16384;
  const auto channels = static_cast<size_t>(source->channels());
  std::vector<float> frames(piece * channels);
  std::string why;
  size_t filled = 0;
  for (;;) {
    // Reads append at filled until a whole piece is ready. Example: if a file boundary in a run
    // cuts a read to 10000 frames, the next read of up to 6384 completes the piece before any
    // push.
    const size_t got = source->read(frames.data() + filled * channels, piece - filled, &why);
    if (!why.empty()) return why;
    filled += got;
    // Keep filling while the source still gives frames.
    if (filled < piece && got > 0) continue;
    zelbeam_error err = ZELBEAM_OK;
    if (filled > 0) zelbeam_csm_push(csm, frames.data(), filled, source->channels(), &err);
    if (err != ZELBEAM_OK) return zelbeam_strerror(err);
    // The last, partial piece has been pushed just above; got == 0 ends the read.
    if (got == 0) return "";
    filled = 0;
  }
}

std::string map_all(const zelbeam_cli::Options &o, zelbeam_t *beam, zelbeam_csm_t *csm,
                    Maps *maps) {
  // The size is nx*ny points, and nx and ny are written into maps.
  const size_t points = static_cast<size_t>(zelbeam_map_size(beam, &maps->nx, &maps->ny, nullptr));
  for (double freq : o.freqs) {
    zelbeam_error err = ZELBEAM_OK;
    // The map and the peak slot are added before mapping, so levels and peaks stay the same
    // length.
    maps->levels.emplace_back(points);
    maps->peaks.emplace_back();
    zelbeam_map_csm(beam, csm, freq, o.band, maps->levels.back().data(), &maps->peaks.back(), &err);
    if (err != ZELBEAM_OK) return zelbeam_strerror(err);
  }
  return "";
}

// The map's strongest local maxima, when asked for: source X Y Z LEVEL dB, strongest first.
void print_sources(const zelbeam_cli::Options &o, const zelbeam_t *beam,
                   const std::vector<double> &map) {
  if (o.sources <= 0) return;
  // found may be fewer than o.sources; only those are printed.
  std::vector<zelbeam_peak_t> sources(static_cast<size_t>(o.sources));
  const int found = zelbeam_map_sources(beam, map.data(), sources.data(), o.sources, nullptr);
  for (int k = 0; k < found; ++k) {
    const zelbeam_peak_t &s = sources[k];
    std::printf("source %.3f %.3f %.3f %.3f dB\n", s.x, s.y, s.z, s.level_db);
  }
}

// Reads every run of the joined files into the cross-spectral matrix: the first run directly,
// each later one into a matrix of its own that is merged in, so that no block spans a gap.
std::string read_runs(const zelbeam_cli::Options &o, const zelbeam_cli::Joined &joined,
                      zelbeam_t *beam, const std::vector<int> &bands, zelbeam_csm_t *csm) {
  for (size_t run = 0; run < joined.runs.size(); ++run) {
    std::unique_ptr<zelbeam_cli::FrameSource> source =
        zelbeam_cli::open_run(joined, run, o.raw_rate);
    if (run == 0) {
      if (std::string why = read_into(source.get(), csm); !why.empty()) return why;
      continue;
    }
    zelbeam_error err = ZELBEAM_OK;
    // A later run's matrix has the same frequencies and bands as csm, so the merge adds like to
    // like.
    Csm part(zelbeam_csm_create(beam, o.freqs.data(), bands.data(),
                                static_cast<int>(o.freqs.size()), &err),
             zelbeam_csm_free);
    if (!part) return zelbeam_strerror(err);
    if (std::string why = read_into(source.get(), part.get()); !why.empty()) return why;
    zelbeam_csm_merge(csm, part.get(), &err);
    if (err != ZELBEAM_OK) return zelbeam_strerror(err);
  }
  // No blocks at all is possible even after run's check of the total. Example: gaps can split the
  // selection into runs that are each shorter than settings.block.
  if (zelbeam_csm_blocks(csm, nullptr) == 0) return zelbeam_strerror(ZELBEAM_ESHORT);
  return "";
}

// The report goes to standard error, so standard output holds only the peak and source lines.
void report_gaps(const zelbeam_cli::Joined &joined) {
  if (joined.gaps == 0) return;
  std::fprintf(stderr,
               "zelbeam: %d gap%s between the files, %llu frames (%.3f s) in all, mapped across: "
               "no block spans one\n",
               joined.gaps, joined.gaps == 1 ? "" : "s",
               static_cast<unsigned long long>(joined.gap_frames),
               static_cast<double>(joined.gap_frames) / joined.rate);
}

int run(const zelbeam_cli::Options &o) {
  zelbeam_error err = ZELBEAM_OK;
  Geometry geometry(zelbeam_geometry_read(o.geometry.c_str(), &err), zelbeam_geometry_free);
  if (!geometry) return fail("geometry '" + o.geometry + "': " + zelbeam_strerror(err));

  zelbeam_cli::Selection selection;
  selection.start_s = o.start_s;
  selection.duration_s = o.duration_s;
  selection.raw_rate = o.raw_rate;
  zelbeam_cli::Joined joined;
  if (std::string why = zelbeam_cli::join_recordings(o.inputs, selection, o.allow_gaps, &joined);
      !why.empty())
    return fail(why);
  if (o.rate_given && joined.rate != o.raw_rate)
    return fail("--rate " + std::to_string(o.raw_rate) + " differs from the recording's own " +
                std::to_string(joined.rate) + " Hz");

  zelbeam_settings_t settings = o.settings;
  settings.rate = joined.rate;
  Beam beam(zelbeam_create(geometry.get(), &o.grid, &settings, &err), zelbeam_delete);
  if (!beam) return fail(zelbeam_strerror(err));
  // Bins depend on the rate and block the beam was built with, so bands can only be checked after
  // the beam exists.
  if (const int status = check_bands(o, beam.get()); status != 0) return status;
  zelbeam_set_method(beam.get(), &o.method, &err);
  // The error from zelbeam_set_method is passed to method_refusal, which words the refusal using
  // the geometry's active microphones; a refusal exits with status 2.
  if (std::string refused =
          zelbeam_cli::method_refusal(o, err, zelbeam_geometry_active(geometry.get(), nullptr));
      !refused.empty()) {
    std::fprintf(stderr, "zelbeam: %s\n", refused.c_str());
    return 2;
  }
  const int microphones = zelbeam_geometry_count(geometry.get(), nullptr);
  if (joined.channels != microphones)
    return fail("the recording has " + std::to_string(joined.channels) +
                " channels, the geometry " + std::to_string(microphones) + " microphones");
  // Fewer frames than one block cannot yield a block.
  if (joined.frames < static_cast<uint64_t>(settings.block))
    return fail(zelbeam_strerror(ZELBEAM_ESHORT));

  // Every frequency uses the same band kind.
  const std::vector<int> bands(o.freqs.size(), o.band);
  Csm csm(zelbeam_csm_create(beam.get(), o.freqs.data(), bands.data(),
                             static_cast<int>(o.freqs.size()), &err),
          zelbeam_csm_free);
  if (!csm) return fail(zelbeam_strerror(err));
  std::string why = read_runs(o, joined, beam.get(), bands, csm.get());
  if (!why.empty()) return fail(why);
  report_gaps(joined);
  Maps maps;
  if (why = map_all(o, beam.get(), csm.get(), &maps); !why.empty()) return fail(why);
  if (why = write_output(o, geometry.get(), maps); !why.empty()) return fail(why);
  // One peak line per frequency, in the order given, each followed by that map's sources.
  for (size_t f = 0; f < maps.peaks.size(); ++f) {
    const zelbeam_peak_t &peak = maps.peaks[f];
    std::printf("peak %.3f %.3f %.3f %.3f dB\n", peak.x, peak.y, peak.z, peak.level_db);
    print_sources(o, beam.get(), maps.levels[f]);
  }
  // A failed flush of standard output gives status 1.
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the peak to standard output");
}

}  // namespace

int main(int argc, char **argv) {
  // The program name is left out of the arguments.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before parsing, so --version is answered even when the rest of the command line would
  // be refused.
  if (zeltool::version_asked(args))
    return zeltool::print_version("zelbeam", {{"libzelbeam", zelbeam_version()}});
  zelbeam_cli::Options options;
  const std::string why = zelbeam_cli::parse(args, &options);
  const int status = zeltool::settle_command_line("zelbeam", why, options.help, zelbeam_cli::usage);
  // A status of 0 or more means help was printed or the command line was refused.
  if (status >= 0) return status;
  // --listen points turn the run from maps to sound in a WAV file.
  return options.listen.empty() ? run(options) : zelbeam_cli::run_listen(options);
}
