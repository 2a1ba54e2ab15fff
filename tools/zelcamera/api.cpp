/*
 * Translates between the camera's web interface and its engine. Incoming settings bodies are
 * checked key by key and merged into a copy of the live settings by merge_settings, merge_one and
 * merge_method; the copy is committed only when every key passes. Outgoing, status_json assembles
 * the status document from a Status snapshot, including the settings limits, calibration, picture
 * homography and peak pixel. encode_frame packs one map into the fixed 96-byte binary header plus
 * float32 values. default_grid fits a scan plane to the microphone positions.
 */
#include "api.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "options.h"

namespace zelcamera {
namespace {

using nlohmann::json;

// JSON has no infinities: a silent channel or an empty map reads null.
json number_or_null(double v) {
  // Non-finite values become null, because a plain number would not be valid JSON. For example, a
  // channel's rms_dbfs of -inf is written as null.
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// The same convention holds for every check here: "" means accepted, and anything else is the
// reason the page is shown. *out is written only once the value is known to be a number.
std::string check_number(const json &value, const char *name, double *out) {
  if (!value.is_number()) return std::string(name) + " must be a number";
  *out = value.get<double>();
  if (!std::isfinite(*out)) return std::string(name) + " must be finite";
  return "";
}

std::string check_whole(const json &value, const char *name, long long lowest, long long highest,
                        int *out) {
  double v = 0;
  if (std::string why = check_number(value, name, &v); !why.empty()) return why;
  // The range is tested while the value is still a double, so the cast below never sees an
  // out-of-range value. For example, 2.5 fails the floor test and 1e12 fails the bound test.
  if (v != std::floor(v) || v < static_cast<double>(lowest) || v > static_cast<double>(highest)) {
    return std::string(name) + " must be a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest);
  }
  *out = static_cast<int>(v);
  return "";
}

// The method's keys; "" with *known false for any other key.
std::string merge_method(const std::string &key, const json &value, const SettingsLimits &limits,
                         zelbeam_method_settings_t *m, bool *known) {
  *known = true;
  double v = 0;
  if (key == "method") {
    // A value that is not a string maps to -1, so it is refused with the same message as an
    // unknown name.
    const int method = value.is_string() ? method_from_name(value.get<std::string>()) : -1;
    if (method < 0) return R"(method must be "conventional", "cleansc", "orth" or "functional")";
    m->method = method;
  } else if (key == "gamma") {
    if (std::string why = check_number(value, "gamma", &v); !why.empty()) return why;
    if (v <= 0) return "gamma must be above 0";
    m->gamma = v;
  } else if (key == "damping") {
    if (std::string why = check_number(value, "damping", &v); !why.empty()) return why;
    if (v <= 0 || v > 1) return "damping must lie above 0 and at most 1";
    m->damping = v;
  } else if (key == "components") {
    // The upper bound follows the active microphones. With 64 active microphones, any whole number
    // from 1 to 64 is accepted.
    return check_whole(value, "components", 1, limits.microphones, &m->components);
  } else if (key == "iterations") {
    // 0 iterations is accepted.
    return check_whole(value, "iterations", 0, 100000, &m->iterations);
  } else {
    *known = false;
  }
  return "";
}

std::string merge_one(const std::string &key, const json &value, const SettingsLimits &limits,
                      LiveSettings *s) {
  double v = 0;
  bool known = false;
  // A method key returns here with its verdict, whether empty or not, so the keys below never see
  // it.
  if (std::string why = merge_method(key, value, limits, &s->method, &known); known) return why;
  if (key == "band") {
    const int band = value.is_string() ? band_from_name(value.get<std::string>()) : -1;
    if (band < 0) return "band must be \"third\", \"octave\" or \"bin\"";
    s->band = band;
  } else if (key == "freq") {
    if (std::string why = check_number(value, "freq", &v); !why.empty()) return why;
    // Both ends are open. At a rate of 44100, 0 and 22050 are refused and 22049.9 is accepted.
    if (v <= 0 || v >= limits.rate / 2) {
      return "freq must lie between 0 and " + std::to_string(static_cast<int>(limits.rate / 2)) +
             " Hz (half the sampling rate)";
    }
    s->freq = v;
  } else if (key == "window") {
    if (std::string why = check_number(value, "window", &v); !why.empty()) return why;
    if (v < limits.min_window || v > limits.max_window) {
      char text[120];
      std::snprintf(text, sizeof text, "window must lie between %.4f and %.2f s", limits.min_window,
                    limits.max_window);
      return text;
    }
    s->window = v;
  } else if (key == "range_db") {
    if (std::string why = check_number(value, "range_db", &v); !why.empty()) return why;
    if (v < 1 || v > 100) return "range_db must lie between 1 and 100 dB";
    s->range_db = v;
  } else {
    // Unknown keys are refused rather than skipped, so one stray key rejects the whole body.
    return "unknown setting '" + key +
           "' (freq, band, window, range_db, method, gamma, components, damping, iterations)";
  }
  return "";
}

json peak_json(const Peak &p) {
  return json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"level_db", number_or_null(p.level_db)}};
}

json picture_json(const Status &s) {
  if (!s.video) return nullptr;
  const VideoState &v = *s.video;
  // The homography maps the grid's plane at height z into the picture. A null result (no usable
  // view) is sent as null.
  const Viewpoint view{s.calibration, v.width, v.height, s.grid.z};
  const auto h = plane_homography(view);
  return json{{"width", v.width},
              {"height", v.height},
              {"frames", v.frames},
              {"frames_per_second", v.frames_per_second},
              {"state", v.state},
              {"reason", v.reason},
              {"homography", h ? json(*h) : json(nullptr)}};
}

json peak_pixel_json(const Status &s) {
  // No pixel is given without a picture of positive width or before the first map. project also
  // yields nothing for a peak it cannot place.
  if (!s.video || s.video->width <= 0 || !s.have_map) return nullptr;
  const Viewpoint view{s.calibration, s.video->width, s.video->height, s.grid.z};
  const auto pixel = project(view, s.peak.x, s.peak.y, s.peak.z);
  return pixel ? json(*pixel) : json(nullptr);
}
// The settings' fields as both documents carry them.
json settings_object(const LiveSettings &s) {
  return json{{"freq", s.freq},
              {"band", band_name(s.band)},
              {"window", s.window},
              {"range_db", s.range_db},
              {"method", method_name(s.method.method)},
              {"gamma", s.method.gamma},
              {"components", s.method.components},
              {"damping", s.method.damping},
              {"iterations", s.method.iterations}};
}

// Copies the value's bytes at byte offset `at`. The caller must have sized *out so that at +
// sizeof value fits.
template <class T>
void put(std::string *out, size_t at, T value) {
  std::memcpy(out->data() + at, &value, sizeof value);
}

// What a page may set, from the engine's own bounds and names, so that no page repeats them.
json limits_json(const SettingsLimits &limits) {
  json bands = json::object();
  // JSON object keys must be strings, so each band code is written as a decimal string.
  for (int code : {ZELBEAM_BAND_BIN, ZELBEAM_BAND_OCTAVE, ZELBEAM_BAND_THIRD}) {
    bands[std::to_string(code)] = zelbeam_band_name(code);
  }
  json methods = json::array();
  // Stops at the first code without a name. Each name's array index is therefore its method code.
  for (int code = 0; zelbeam_method_name(code) != nullptr; ++code) {
    methods.push_back(zelbeam_method_name(code));
  }
  return json{{"window", {{"min", limits.min_window}, {"max", limits.max_window}}},
              {"bands", bands},
              {"methods", methods}};
}

}  // namespace

int method_from_name(const std::string &name) {
  return zelbeam_method_code(name.c_str());
}

const char *method_name(int method) {
  const char *name = zelbeam_method_name(method);
  return name != nullptr ? name : "";
}

bool method_lists_sources(int method) {
  return method == ZELBEAM_METHOD_CLEANSC || method == ZELBEAM_METHOD_ORTHOGONAL;
}

std::string merge_settings(const std::string &body, const SettingsLimits &limits,
                           LiveSettings *settings) {
  // Exceptions are off, so malformed JSON yields a discarded value instead of throwing.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return "the body is not JSON";
  if (!parsed.is_object()) return "the body must be a JSON object";
  // Work on a copy: the first refused key returns before *settings is touched, so a partly valid
  // body changes nothing.
  LiveSettings merged = *settings;
  // nlohmann's default object keeps keys sorted. When several keys are bad, the reason given is
  // for the alphabetically first one.
  for (const auto &[key, value] : parsed.items()) {
    if (std::string why = merge_one(key, value, limits, &merged); !why.empty()) return why;
  }
  *settings = merged;
  return "";
}

std::string settings_json(const LiveSettings &s) {
  return settings_object(s).dump();
}

std::string take_calibration(const std::string &body, std::string *engine_part,
                             std::optional<std::string> *calibration_part) {
  *engine_part = body;
  calibration_part->reset();
  json parsed = json::parse(body, nullptr, false);
  // These cases are not errors here. merge_settings sees the raw body and gives the refusal for
  // non-JSON or non-object bodies.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("calibration")) return "";
  const json calibration = parsed["calibration"];
  if (!calibration.is_object()) return "calibration must be a JSON object";
  *calibration_part = calibration.dump();
  // The engine part is re-serialised without "calibration". Its content is the same, though its
  // spacing may differ from the original body.
  parsed.erase("calibration");
  *engine_part = parsed.dump();
  return "";
}

std::string settings_reply_json(const LiveSettings &settings, const Calibration &calibration) {
  // Parses both documents back so that the calibration can be nested under the settings' fields as
  // a single object.
  json out = json::parse(settings_json(settings));
  out["calibration"] = json::parse(calibration_json(calibration));
  return out.dump();
}

std::string error_json(const std::string &reason) {
  return json{{"error", reason}}.dump();
}

std::string status_json(const Status &s) {
  json levels = json::array();
  // Indexes peak_dbfs and clipped by rms_dbfs's length, so all three vectors must have the same
  // length.
  for (size_t c = 0; c < s.rms_dbfs.size(); ++c) {
    levels.push_back(json{{"rms_dbfs", number_or_null(s.rms_dbfs[c])},
                          {"peak_dbfs", number_or_null(s.peak_dbfs[c])},
                          {"clipped", s.clipped[c]}});
  }
  const Losses &l = s.losses;
  const zeltool::LossSplit split = zeltool::split_losses(l.lost_frames, l.kernel_drops);
  json sources = json::array();
  for (const Peak &p : s.sources) sources.push_back(peak_json(p));
  // The settings' fields are repeated at the top level here rather than taken from
  // settings_object. "peak" is null until the first map exists.
  json out = {
      {"array", {{"id", s.array_id}, {"prom", s.prom}, {"address", s.address}}},
      {"rate", s.rate},
      {"freq", s.settings.freq},
      {"band", band_name(s.settings.band)},
      {"window", s.settings.window},
      {"range_db", s.settings.range_db},
      {"limits", limits_json(s.limits)},
      {"grid",
       {{"x_min", s.grid.x_min},
        {"x_max", s.grid.x_max},
        {"y_min", s.grid.y_min},
        {"y_max", s.grid.y_max},
        {"z", s.grid.z},
        {"increment", s.grid.increment},
        {"nx", s.nx},
        {"ny", s.ny}}},
      {"method", method_name(s.settings.method.method)},
      {"gamma", s.settings.method.gamma},
      {"components", s.settings.method.components},
      {"damping", s.settings.method.damping},
      {"iterations", s.settings.method.iterations},
      {"peak", s.have_map ? peak_json(s.peak) : json(nullptr)},
      {"sources", sources},
      {"map_time", s.map_time},
      {"maps", s.maps},
      {"map_error", s.map_error},
      {"maps_per_second", s.maps_per_second},
      {"engine", {{"skips", s.skips}, {"skipped_frames", s.skipped_frames}}},
      {"clients", s.clients},
      {"data_flowing", s.data_flowing},
      {"loss",
       {{"lost_frames", l.lost_frames},
        {"host_dropped_frames", split.host},
        {"network_missing_frames", split.network},
        {"summary", zeltool::loss_counters_text(l.lost_frames, l.kernel_drops)},
        {"host_warning", split.host > 0 ? zeltool::host_drops_text(split.host) : ""},
        {"kernel_drops", l.kernel_drops},
        {"overflows", l.overflows},
        {"outages", l.outages},
        {"discontinuities", l.discontinuities}}},
      {"capture",
       {{"realtime", s.host.realtime},
        {"priority", zeltool::priority_text(s.host)},
        {"buffer_bytes", s.host.buffer_bytes},
        {"buffer_ms", s.host.buffer_ms},
        {"buffer_warning", zeltool::buffer_warning(s.host)}}},
      {"levels", levels},
      {"access", {{"mode", s.access.mode}, {"tls", s.access.tls}, {"refused", s.access.refused}}},
      {"calibration", json::parse(calibration_json(s.calibration))},
      {"video", picture_json(s)},
      {"peak_pixel", peak_pixel_json(s)},
      {"listen", listen_status_json(s.listen)},
  };
  return out.dump();
}

std::string encode_frame(const FrameInfo &f, const std::vector<double> &map_db) {
  // Zero-filled and sized for the header plus 4 bytes per value. A 41 by 41 map takes 96 + 1681 *
  // 4 = 6820 bytes.
  std::string out(kFrameHeaderBytes + map_db.size() * sizeof(float), '\0');
  std::memcpy(out.data(), "ZMAP", 4);
  put(&out, 4, static_cast<uint32_t>(f.nx));
  put(&out, 8, static_cast<uint32_t>(f.ny));
  put(&out, 12, static_cast<uint32_t>(f.band));
  // Nine doubles fill offsets 16 to 87, which leaves 88 and 92 for the two uint32 counters and
  // ends the header at 96.
  const double doubles[] = {f.freq,          f.time,  f.peak.x, f.peak.y,   f.peak.z,
                            f.peak.level_db, f.x_min, f.y_min,  f.increment};
  for (size_t k = 0; k < std::size(doubles); ++k) put(&out, 16 + 8 * k, doubles[k]);
  put(&out, 88, f.sequence);
  put(&out, 92, f.skips);
  for (size_t k = 0; k < map_db.size(); ++k) {
    put(&out, kFrameHeaderBytes + 4 * k, static_cast<float>(map_db[k]));
  }
  return out;
}

std::string geometry_json(const std::vector<double> &x, const std::vector<double> &y,
                          const std::vector<double> &z, const std::vector<bool> &left_out) {
  json mics = json::array();
  // y, z and left_out are indexed by x's size, so all four must be equally long.
  for (size_t k = 0; k < x.size(); ++k) {
    mics.push_back(json{{"x", x[k]}, {"y", y[k]}, {"z", z[k]}, {"left_out", left_out[k]}});
  }
  return json{{"microphones", mics}}.dump();
}

zelbeam_grid_t default_grid(const std::vector<double> &x, const std::vector<double> &y,
                            const std::vector<double> &z) {
  // Dereferencing these iterators needs at least one position, and the division below also needs a
  // non-empty z.
  const auto [x_lo, x_hi] = std::minmax_element(x.begin(), x.end());
  const auto [y_lo, y_hi] = std::minmax_element(y.begin(), y.end());
  double mean_z = 0;
  for (double v : z) mean_z += v;
  mean_z /= static_cast<double>(z.size());
  const double span = std::max(*x_hi - *x_lo, *y_hi - *y_lo);
  // Half the aperture plus a fifth of it is 0.7 of the span. With a span of 0.5 m the grid runs
  // 0.35 m each way from the centre, with an increment of 0.0175 m. If every microphone lies at
  // one x and y, a 1 m square is used.
  const double half = span > 0 ? 0.7 * span : 0.5;
  const double cx = (*x_lo + *x_hi) / 2;
  const double cy = (*y_lo + *y_hi) / 2;
  return zelbeam_grid_t{cx - half, cx + half, cy - half, cy + half, mean_z + 1.0, 2 * half / 40};
}

}  // namespace zelcamera
