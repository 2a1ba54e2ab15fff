// What the camera's web interface says and accepts, as pure functions: the settings a client may
// change, the status document, the binary map frame and the grid fitted to an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_api.h"
#include "capture_host.h"
#include "projection.h"
#include "video.h"
#include "zelbeam.h"

namespace zelcamera {

// What the running engine may be told to change.
struct LiveSettings {
  double freq = 4000;
  int band = ZELBEAM_BAND_THIRD;
  double window = 0.25;  // seconds each map covers
  double range_db = 15;  // dynamic range the page shows below the peak
  // The beamforming method and its settings; "method" by name in the JSON documents.
  zelbeam_method_settings_t method{ZELBEAM_METHOD_CONVENTIONAL, 1.0, 1, 0.6, 0, 3};
};

// The methods by the names the web interface uses, and back; -1 or "" for none.
int method_from_name(const std::string &name);
const char *method_name(int method);
// Whether a method's maps are lists of point sources, whose strongest the status lists.
bool method_lists_sources(int method);

// The bounds a request is checked against before the engine sees it.
struct SettingsLimits {
  double rate = 44100;
  double min_window = 0;  // one block: the engine's zelbeam_shortest_window
  double max_window = 0;  // the engine's zelbeam_longest_window
  int microphones = 64;   // active ones: the most orthogonal components
};

// Merges a JSON object of any of "freq" (Hz), "band" ("third", "octave", "bin"), "window" (s),
// "range_db", "method" ("conventional", "cleansc", "orth", "functional"), "gamma" (functional's
// exponent), "components" (orth), "damping" and "iterations" (cleansc) into *settings. Returns ""
// or why the body is refused; *settings is untouched then. Unknown keys are refused too, so that a
// misspelt setting is not silently ignored.
std::string merge_settings(const std::string &body, const SettingsLimits &limits,
                           LiveSettings *settings);

std::string settings_json(const LiveSettings &settings);

// {"error": reason}
std::string error_json(const std::string &reason);

// The capture's losses; the status splits lost_frames into this host's and the network's share
// as every tool does (zeltool::split_losses).
struct Losses {
  int lost_frames = 0;
  int kernel_drops = 0;  // datagrams
  int overflows = 0;     // buffers the meters' reader lost to the ring
  int outages = 0;
  int discontinuities = 0;
};

struct Peak {
  double x = 0, y = 0, z = 0, level_db = -350;
};

// Who may use the camera and how many were turned away.
struct AccessStatus {
  std::string mode = "loopback";  // "loopback", "token" or "open"
  bool tls = false;
  uint64_t refused = 0;
};

// Everything GET /api/status reports.
struct Status {
  int array_id = 0;
  std::string prom;
  std::string address;
  int rate = 0;
  LiveSettings settings;
  SettingsLimits limits;
  zelbeam_grid_t grid{};
  int nx = 0, ny = 0;
  bool have_map = false;
  Peak peak;
  std::vector<Peak> sources;    // the latest map's strongest local maxima (CLEAN-SC, orth)
  double map_time = 0;          // stream seconds at the end of the latest map
  uint64_t maps = 0;            // maps made since the start
  std::string map_error;        // why maps are failing; "" while they are made
  double maps_per_second = 0;   // made by the engine over the last second
  uint64_t skipped_frames = 0;  // the engine passed over to catch up with the capture
  int skips = 0;                // times it did
  int clients = 0;              // pages receiving the stream
  bool data_flowing = true;
  Losses losses;
  zeltool::CaptureHost host;      // real-time or not, what the socket buffer holds
  std::vector<double> rms_dbfs;   // per channel; -inf for a channel that does not move
  std::vector<double> peak_dbfs;  // over the last 2 s
  std::vector<bool> clipped;
  AccessStatus access;
  Calibration calibration;
  std::optional<VideoState> video;  // with a picture source
  ListenStatus listen;
};

// With a picture size, the status adds the map plane's homography into the picture and the
// peak's pixel (null when the peak is not in front of the camera).
std::string status_json(const Status &status);

// Splits a settings body into the engine's part (the body without "calibration", or the body
// as it is when it is no JSON object, for merge_settings to refuse) and the calibration's JSON
// object, when there is one. Returns "" or why the calibration part is refused.
std::string take_calibration(const std::string &body, std::string *engine_part,
                             std::optional<std::string> *calibration_part);

// The settings in force as POST /api/settings answers them.
std::string settings_reply_json(const LiveSettings &settings, const Calibration &calibration);

// One map as the page receives it: a 96-byte little-endian header, then nx*ny float32 dB
// values, x slowest. Header: "ZMAP", uint32 nx, ny, band; float64 freq, time, peak x, y, z,
// level, x_min, y_min, increment; uint32 sequence, uint32 skips.
inline constexpr size_t kFrameHeaderBytes = 96;
struct FrameInfo {
  int nx = 0, ny = 0, band = 0;
  double freq = 0, time = 0;
  Peak peak;
  double x_min = 0, y_min = 0, increment = 0;
  uint32_t sequence = 0, skips = 0;
};
std::string encode_frame(const FrameInfo &f, const std::vector<double> &map_db);

// The microphones' positions as a JSON document for the page.
std::string geometry_json(const std::vector<double> &x, const std::vector<double> &y,
                          const std::vector<double> &z, const std::vector<bool> &left_out);

// A grid 1 m in front of the array (beyond its mean z), covering its aperture plus a fifth on
// each side, with about 41 points along the wider side. Needs at least one position.
zelbeam_grid_t default_grid(const std::vector<double> &x, const std::vector<double> &y,
                            const std::vector<double> &z);

}  // namespace zelcamera
