// The zelbeam command line: options, checks and help.
#pragma once

#include <zelbeam.h>

#include <string>
#include <vector>

namespace zelbeam_cli {

enum class OutputType { none, npy, npz, csv, png, wav };

struct Options {
  std::string geometry;
  zelbeam_grid_t grid{};
  std::vector<double> freqs;            // centre frequencies, in the order given
  std::vector<std::string> freq_texts;  // each as written, the maps' names in an .npz
  int band = ZELBEAM_BAND_THIRD;
  zelbeam_settings_t settings{};       // the library's defaults, with the options applied
  zelbeam_method_settings_t method{};  // likewise
  int method_choice = ZELBEAM_METHOD_CONVENTIONAL;
  int sources = 0;  // local maxima to list after each peak line
  double start_s = 0;
  double duration_s = 0;    // 0: to the end
  double raw_rate = 44100;  // raw recordings carry no rate
  bool rate_given = false;
  std::string output;
  OutputType output_type = OutputType::none;
  std::vector<std::string> inputs;  // one recording, or the files of one in order
  bool allow_gaps = false;          // HDF5 files whose start_frame shows a gap are mapped still
  std::vector<double> listen;       // x, y, z of each --listen point: a WAV channel each, not a map
  std::string map_option;           // a map's option given (for the message when --listen is too)
  bool help = false;
  // Set by the parser so that required options can be told apart from defaults.
  bool geometry_given = false, grid_given = false, freq_given = false;
  bool gamma_given = false, components_given = false, damping_given = false,
       iterations_given = false;
};

// Parses args (without the program name). Returns "" on success, else a one-line message.
std::string parse(const std::vector<std::string> &args, Options *out);

std::string usage();

// The one-line complaint about a method setting the library refused (a status from
// zelbeam_set_method), naming the option; "" for ZELBEAM_OK.
std::string method_refusal(const Options &o, int status, int microphones);

}  // namespace zelbeam_cli
