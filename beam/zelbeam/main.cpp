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
#include "recording.h"
#include "tool_main.h"

namespace {

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;

// Prints the reason to standard error and returns 1, so callers can return it directly as the exit
// status.
int fail(const std::string &why) {
  std::fprintf(stderr, "zelbeam: %s\n", why.c_str());
  return 1;
}

// Writes one row per grid point, with x in the outer loop and y in the inner one, to match the map
// layout map[i * ny + j]. Coordinates come from the grid: for x_min -1 and increment 0.5, i = 2
// gives x = 0. The z value is the grid's single plane.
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
  // The fclose deleter closes the file on any early return. On success, release() hands the file
  // to an explicit fclose, so a failure while flushing buffered data at close is also reported.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "w"), std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fclose(file.release()) != 0)
    return "cannot write '" + path + "': " + std::strerror(errno);
  return "";
}

// Returns "" or a reason. Only the npy, csv and png types write a file here.
std::string write_output(const zelbeam_cli::Options &o, const zelbeam_geometry_t *geometry,
                         const std::vector<double> &map, int nx, int ny,
                         const zelbeam_peak_t &peak) {
  using zelbeam_cli::OutputType;
  switch (o.output_type) {
    case OutputType::npy:
      if (!zelbeam_tools::write_npy(o.output, map, nx, ny))
        return "cannot write '" + o.output + "': " + std::strerror(errno);
      return "";
    case OutputType::csv: {
      return write_text(o.output, csv_of(map.data(), nx, ny, o.grid));
    }
    case OutputType::png: {
      // The picture starts with no microphones; the loop below adds one for each microphone that
      // is not left out.
      zelbeam_cli::MapPicture picture{map.data(), nx, ny, o.grid, {}, peak};
      const int count = zelbeam_geometry_count(geometry, nullptr);
      for (int m = 0; m < count; ++m) {
        if (zelbeam_geometry_is_left_out(geometry, m, nullptr)) continue;
        double xyz[3] = {0, 0, 0};
        // Only x and y are kept, because the picture is a flat map and the microphone's z is
        // dropped.
        zelbeam_geometry_position(geometry, m, xyz, nullptr);
        picture.microphones.push_back({xyz[0], xyz[1]});
      }
      return zelbeam_cli::write_png(o.output, picture);
    }
    case OutputType::none:
    // These types write no map file. wav output is handled by the --listen path in main.
    case OutputType::wav:  // sound, written by --listen
      break;
  }
  return "";
}

// The order matters: the recording's rate must be known before the beam is created, and the map
// needs its size from the beam before the signal is mapped. The peak is printed only after the
// output has been written.
int run(const zelbeam_cli::Options &o) {
  zelbeam_error err = ZELBEAM_OK;
  Geometry geometry(zelbeam_geometry_read(o.geometry.c_str(), &err), zelbeam_geometry_free);
  if (!geometry) return fail("geometry '" + o.geometry + "': " + zelbeam_strerror(err));

  zelbeam_cli::Recording recording;
  const zelbeam_cli::Selection selection{o.start_s, o.duration_s, o.raw_rate};
  if (std::string why = zelbeam_cli::read_recording(o.input, selection, &recording); !why.empty())
    return fail(why);
  // An explicit --rate must agree with a rate the recording carries itself. Raw files report
  // raw_rate as their rate, so they always agree.
  if (o.rate_given && recording.rate != o.raw_rate)
    return fail("--rate " + std::to_string(o.raw_rate) + " differs from the recording's own " +
                std::to_string(recording.rate) + " Hz");

  zelbeam_settings_t settings = o.settings;
  // The beam is always built at the recording's actual rate, whatever the settings held.
  settings.rate = recording.rate;
  Beam beam(zelbeam_create(geometry.get(), &o.grid, &settings, &err), zelbeam_delete);
  if (!beam) return fail(zelbeam_strerror(err));
  int nx = 0, ny = 0;
  // zelbeam_map_size also fills nx and ny, which later say how to index the map for CSV and PNG
  // output.
  std::vector<double> map(static_cast<size_t>(zelbeam_map_size(beam.get(), &nx, &ny, &err)));
  zelbeam_peak_t peak{};
  zelbeam_map_signal(beam.get(), recording.samples.data(), recording.frames, recording.channels,
                     o.freq, o.band, map.data(), &peak, &err);
  // A mismatch in channel count gets a message naming both counts instead of the generic error
  // text.
  if (err == ZELBEAM_ECHANNELS)
    return fail("the recording has " + std::to_string(recording.channels) +
                " channels, the geometry " +
                std::to_string(zelbeam_geometry_count(geometry.get(), nullptr)) + " microphones");
  if (err != ZELBEAM_OK) return fail(zelbeam_strerror(err));
  if (std::string why = write_output(o, geometry.get(), map, nx, ny, peak); !why.empty())
    return fail(why);
  std::printf("peak %.3f %.3f %.3f %.3f dB\n", peak.x, peak.y, peak.z, peak.level_db);
  // The flush is checked so that a failed write to standard output still gives a non-zero exit
  // status.
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the peak to standard output");
}

}  // namespace

int main(int argc, char **argv) {
  // Skips argv[0], the program name.
  const std::vector<std::string> args(argv + 1, argv + argc);
  zelbeam_cli::Options options;
  const std::string why = zelbeam_cli::parse(args, &options);
  const int status = zeltool::settle_command_line("zelbeam", why, options.help, zelbeam_cli::usage);
  // A non-negative status ends the program here with that status; a negative one means the options
  // are used.
  if (status >= 0) return status;
  return options.listen.empty() ? run(options) : zelbeam_cli::run_listen(options);
}
