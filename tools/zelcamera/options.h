// The zelcamera command line.
#pragma once

#include <string>
#include <vector>

#include "zelbeam.h"

namespace zelcamera {

struct Options {
  // Doubles first, then strings, then the grid, ints and flags: the fields pack without padding.
  double freq = 4000;
  double window = 0.25;
  std::string address = "127.0.0.2";
  std::string geometry;
  std::string mean_file;  // both calibration files, or neither
  std::string gain_file;
  std::string listen = "127.0.0.1";
  std::string token_file;  // "": a new token at each start, where one is needed
  std::string tls_cert;    // both, or neither
  std::string tls_key;
  std::string video;             // a GStreamer source description; empty: no picture
  std::string calibration_file;  // the picture's calibration, kept across runs
  zelbeam_grid_t grid{};
  int band = ZELBEAM_BAND_THIRD;
  int port = 8080;
  bool has_grid = false;     // false: a grid fitted to the array (default_grid)
  bool no_realtime = false;  // the capture thread at normal priority
  bool no_token = false;     // beyond loopback without a token
  bool help = false;
};

// Parses args (without the program name). Returns "" on success, else a one-line message.
std::string parse(const std::vector<std::string> &args, Options *out);

std::string usage();

// Served on a loopback address: this machine only.
bool is_loopback_listen(const std::string &listen);

// "third" 3, "octave" 1, "bin" 0; -1 for anything else.
int band_from_name(const std::string &name);
const char *band_name(int band);

// XMIN,XMAX,YMIN,YMAX,Z,INC as six finite numbers; false otherwise.
bool parse_grid(const std::string &text, zelbeam_grid_t *grid);

}  // namespace zelcamera
