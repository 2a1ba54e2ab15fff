// The camera's HTTP interface as a function from a request to a response, apart from the web
// server that carries it, so that every path and refusal can be checked in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api.h"
#include "audio_api.h"

namespace zelcamera {

struct MapFrame;

// What the web server needs from the running camera: the routes' requests and the map stream's
// waits, through this one interface.
class Backend {
 public:
  virtual ~Backend() = default;
  // The map stream: the latest map (null before the first), one newer than `sequence` once there
  // is one (null when `cancelled` was set), the pages receiving it, and a wake-up for every
  // waiter so that it looks at its flag.
  virtual std::shared_ptr<const MapFrame> latest_frame() { return nullptr; }
  virtual std::shared_ptr<const MapFrame> wait_newer_frame(uint64_t sequence,
                                                           const std::atomic<bool> &cancelled) {
    (void)sequence;
    (void)cancelled;
    return nullptr;
  }
  virtual void set_clients(int clients) { (void)clients; }
  virtual void wake_waiters() {}
  virtual Status current_status() = 0;
  // The latest map in dB (empty before the first) and its shape.
  virtual bool latest_map(std::vector<double> *map_db, int *nx, int *ny) = 0;
  // "" and *now, or why the settings were refused.
  virtual std::string change_settings(const std::string &body, LiveSettings *now) = 0;
  virtual std::string geometry() = 0;
  // The picture's calibration: the one in force; a JSON object of changes merged onto it ("" and
  // *merged, or why it is refused); and a merged one put in force ("" or why not, unchanged).
  virtual Calibration calibration() { return {}; }
  virtual std::string check_calibration(const std::string &object_text, Calibration *merged) {
    (void)object_text;
    (void)merged;
    return "this camera takes no calibration";
  }
  virtual std::string set_calibration(const Calibration &calibration) {
    (void)calibration;
    return "this camera takes no calibration";
  }

  // Listening, where the camera offers it. check_listen says whether a target can be listened
  // to ("" or why not) and changes nothing; set_listen then takes it.
  virtual std::string check_listen(const ListenTarget &) { return "listening is not available"; }
  virtual void set_listen(const ListenTarget &) {}
  virtual ListenTarget listen_target() { return {}; }
  virtual Clip listen_clip(const ClipRequest &) {
    return Clip{503, "listening is not available", ""};
  }
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string disposition;  // Content-Disposition, for downloads
};

// Bodies above this are refused with 413 before they are read.
inline constexpr long long kMaxBody = 4096;

// The page's files, served as they are.
extern const char *const kIndexHtml;
extern const char *const kCameraJs;
extern const char *const kVideoJs;
extern const char *const kAudioJs;
extern const char *const kAudioWorkletJs;
extern const char *const kMethodsJs;

// `uri` may carry a query after '?'.
Response route(Backend *backend, const std::string &method, const std::string &uri,
               const std::string &body);

}  // namespace zelcamera
