/*
 * Turns the zelcamera command line into Options and gives its help text. A table maps each long
 * option to a setter, each flag to a bool field and two letters to long names; parse hands that
 * table, with a check for a missing --geometry, to the shared zeltool parser. Each setter
 * validates its text and returns "" on success or a one-line message that names the bad value and
 * what is expected. parse_grid, band_from_name, band_name and is_loopback_listen are the helpers
 * declared in options.h; set_grid and set_band build on the first two.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "command_line.h"

namespace zelcamera {
namespace {

// A whole finite decimal number.
bool to_double(const std::string &text, double *value) {
  // Without this check strtod would read nothing, leave end on the terminating null and return 0,
  // so "" would pass as zero.
  if (text.empty()) return false;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Trailing text such as "4k" leaves end on the 'k' and is refused; isfinite refuses "inf", "nan"
  // and values too large for a double, which strtod returns as infinity.
  if (*end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Returns the message when no geometry file was named, else "".
std::string geometry_missing(const Options &o) {
  return o.geometry.empty() ? "missing --geometry FILE (the microphone positions)" : "";
}

std::string set_geometry(const std::string &text, Options *o) {
  if (text.empty()) return "invalid geometry '' (an XML file of microphone positions)";
  o->geometry = text;
  return "";
}

std::string set_grid(const std::string &text, Options *o) {
  // parse_grid checks only for six finite numbers. zelbeam_grid_shape is then called with null
  // outputs, so only its error code is read, and a grid the library rejects is refused here with
  // the library's own message.
  if (!parse_grid(text, &o->grid)) {
    return "invalid grid '" + text + "' (XMIN,XMAX,YMIN,YMAX,Z,INC in metres)";
  }
  zelbeam_error err = ZELBEAM_OK;
  zelbeam_grid_shape(&o->grid, nullptr, nullptr, &err);
  if (err != ZELBEAM_OK) return "invalid grid '" + text + "': " + zelbeam_strerror(err);
  // Set only once both checks have passed; while it stays false, options.h's default grid fitted
  // to the array applies.
  o->has_grid = true;
  return "";
}

std::string set_freq(const std::string &text, Options *o) {
  if (!to_double(text, &o->freq) || o->freq <= 0) {
    return "invalid frequency '" + text + "' (Hz, above 0)";
  }
  return "";
}

std::string set_band(const std::string &text, Options *o) {
  const int band = band_from_name(text);
  if (band < 0) return "invalid band '" + text + "' (third, octave or bin)";
  o->band = band;
  return "";
}

std::string set_window(const std::string &text, Options *o) {
  // The upper bound is the library's ZELBEAM_WINDOW_DEFAULT_MAX; "%g" prints it without trailing
  // zeros, so the message shows the same limit that the check uses.
  if (!to_double(text, &o->window) || o->window <= 0 || o->window > ZELBEAM_WINDOW_DEFAULT_MAX) {
    char most[32];
    std::snprintf(most, sizeof most, "%g", ZELBEAM_WINDOW_DEFAULT_MAX);
    return "invalid window '" + text + "' (seconds, above 0 and at most " + most + ")";
  }
  return "";
}

std::string set_listen(const std::string &text, Options *o) {
  in_addr parsed{};
  // inet_pton returns 1 only for a complete dotted IPv4 address; the parsed bytes are discarded
  // and the text is kept as typed.
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return "invalid listen address '" + text + "' (dotted IPv4, e.g. 0.0.0.0)";
  }
  o->listen = text;
  return "";
}

// The member-pointer template argument picks the field, so token-file, tls-cert and tls-key share
// one empty-name check.
template <std::string Options::*field>
std::string set_file(const std::string &text, Options *o) {
  if (text.empty()) return "invalid file name '' (a path)";
  o->*field = text;
  return "";
}

const zeltool::OptionTable<Options> &option_table() {
  // A function-local static: built on the first call and reused by every later parse.
  static const zeltool::OptionTable<Options> table = {
      .values =
          {
              {"address", zeltool::set_address<Options>},
              {"geometry", set_geometry},
              {"grid", set_grid},
              {"freq", set_freq},
              {"band", set_band},
              {"window", set_window},
              {"mean", [](const std::string &t, Options *o) { return (o->mean_file = t, ""); }},
              {"gain", [](const std::string &t, Options *o) { return (o->gain_file = t, ""); }},
              {"port", zeltool::int_setter<Options>("port", 1, 65535, &Options::port)},
              {"listen", set_listen},
              {"token-file", set_file<&Options::token_file>},
              {"tls-cert", set_file<&Options::tls_cert>},
              {"tls-key", set_file<&Options::tls_key>},
          },
      .flags = {{"help", &Options::help},
                {"no-realtime", &Options::no_realtime},
                {"no-token", &Options::no_token}},
      .letters = {{'D', "address"}, {'h', "help"}},
  };
  return table;
}

}  // namespace

bool is_loopback_listen(const std::string &listen) {
  return listen.rfind("127.", 0) == 0;
}

int band_from_name(const std::string &name) {
  return zelbeam_band_code(name.c_str());
}

const char *band_name(int band) {
  const char *name = zelbeam_band_name(band);
  // Any code that zelbeam_band_name returns no name for is shown as "bin".
  return name != nullptr ? name : "bin";
}

bool parse_grid(const std::string &text, zelbeam_grid_t *grid) {
  double v[6];
  std::stringstream in(text);
  std::string part;
  int n = 0;
  // Each comma-separated part must convert; a seventh part returns false before v[6] is written,
  // so "0,1,0,1,1,0.1,9" is refused inside the loop.
  while (std::getline(in, part, ',')) {
    if (n == 6 || !to_double(part, &v[n])) return false;
    ++n;
  }
  // getline yields no empty part after a final comma, so "0,1,0,1,1,0.1," still counts six parts;
  // the back() test catches it. Empty text never reaches back() because n is then 0.
  if (n != 6 || text.back() == ',') return false;
  *grid = zelbeam_grid_t{v[0], v[1], v[2], v[3], v[4], v[5]};
  return true;
}

std::string parse(const std::vector<std::string> &args, Options *out) {
  return zeltool::parse_live_options(args, option_table(), out, geometry_missing);
}

std::string usage() {
  // A raw string literal, so the help keeps its layout, quotes and line breaks exactly as written.
  return R"(Usage: zelcamera --geometry G.xml [OPTION]...
Capture the microphone array and show where the sound comes from, live, in a web
browser: a map of the sound level over a plane in front of the array, the 64
channels' levels and the capture's health.

  -D, --address ADDR     the array's IPv4 address (default 127.0.0.2)
      --geometry FILE    the microphone positions (XML with <pos x= y= z=/>)
      --grid XMIN,XMAX,YMIN,YMAX,Z,INC
                         the map's plane and spacing in metres (default: the
                         array's aperture plus a margin, 1 m in front, 41 x 41)
      --freq HZ          the band's centre frequency (default 4000)
      --band third|octave|bin
                         third-octave, octave or one FFT bin (default third)
      --window SECONDS   the time each map covers (default 0.25, at most 2)
      --mean FILE --gain FILE
                         normalize every sample with zelnormalize's two files
      --port N           the web server's TCP port (default 8080)
      --listen ADDR      the address to serve on (default 127.0.0.1, this machine
                         only; 0.0.0.0 serves other machines too)
      --no-realtime      run the capture thread at normal priority (default: real-time
                         where this host allows it)
      --token-file FILE  the access token is FILE's first line (16 characters or more);
                         a FILE that does not exist is made with a new token, mode 0600.
                         Without it, a new token is made at each start and printed in
                         the address to open. The token is needed beyond loopback, and
                         on loopback too once a file is given
      --no-token         serve beyond loopback without a token: anyone who can reach the
                         port can watch and listen
      --tls-cert FILE --tls-key FILE
                         serve https and wss with this PEM certificate (chain) and key
  -h, --help             print this help and exit

Open http://127.0.0.1:PORT/ in a browser; beyond loopback, the address zelcamera
prints. Beside the page: GET /api/status (JSON), GET /api/map.npy (the latest map,
float64 dB, shape (nx, ny)) and POST /api/settings (JSON: freq, band, window,
range_db). Ctrl-C stops. Exit status: 0 when stopped, 1 on failure (the array does
not answer or stops streaming, the port is taken), 2 on bad arguments, token or
certificate files.
)";
}

}  // namespace zelcamera
