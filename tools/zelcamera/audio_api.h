// What the camera says and accepts about listening, as pure functions: the "listen" setting, the
// clip request's query, the PCM frame the pages play, the clip's WAV bytes, the pages' reports
// and the status of listening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelcamera {

// What the camera listens to: nothing, a fixed point, or the latest map's peak wherever it goes.
struct ListenTarget {
  enum Kind { kOff, kPoint, kPeak };
  Kind kind = kOff;
  double xyz[3] = {0, 0, 0};
};

// The value of "listen": [x, y, z] (metres), "peak" or null. "" or why it is refused.
std::string parse_listen(const nlohmann::json &value, ListenTarget *target);
nlohmann::json listen_target_json(const ListenTarget &target);

// A settings body with "listen" taken out: `rest` goes on to the other settings as it is. A body
// that is not a JSON object is passed on whole, for the other settings to refuse.
struct SplitSettings {
  bool has_listen = false;
  ListenTarget target;
  std::string why;  // the "listen" value is refused
  std::string rest;
};
SplitSettings split_listen(const std::string &body);

// GET /api/listen.wav?x=&y=&z=&seconds=S: the last S seconds toward a point.
inline constexpr double kMaxClipSeconds = 10;
inline constexpr double kDefaultClipSeconds = 2;
struct ClipRequest {
  double xyz[3] = {0, 0, 0};
  double seconds = kDefaultClipSeconds;
};
// Parses the query (without the '?'). "" or why it is refused.
std::string parse_clip_query(const std::string &query, ClipRequest *request);

// A clip's answer: 200 with WAV bytes, or a status with the reason.
struct Clip {
  int status = 200;
  std::string reason;
  std::string wav;
};

// A mono WAV file of 32-bit float samples (IEEE float, the WAVE_FORMAT_EXTENSIBLE-free form
// every reader takes).
std::string wav_float_bytes(const std::vector<float> &samples, int rate);

// One chunk of listened samples as the page receives it: a 32-byte little-endian header, then
// `count` float32 samples at the array's rate. Header: "ZPCM", uint32 format (1: float32),
// uint32 rate, uint32 count, uint64 index of the first sample in the stream (a jump is a gap),
// float64 arrival: when the first datagram of the newest data in the chunk reached this host
// (Unix seconds), which the page echoes so that the server can time the way to its queue.
inline constexpr size_t kPcmHeaderBytes = 32;
inline constexpr uint32_t kPcmFloat32 = 1;
struct PcmChunk {
  uint32_t rate = 0;
  uint64_t first = 0;
  double arrival = 0;
};
std::string encode_pcm(const PcmChunk &chunk, const float *samples, size_t count);

// What a page tells the server over the WebSocket, as a JSON text message: {"play": bool} to
// start or stop its stream, {"received": n, "underruns": n} now and then, {"ack": arrival} for
// each chunk its player queued. Any of them in one object.
struct PageReport {
  bool has_play = false;
  bool play = false;
  bool has_counts = false;
  uint64_t received = 0;
  uint64_t underruns = 0;
  bool has_ack = false;
  double ack = 0;
};
// "" or why the text is not a report (it is ignored then).
std::string parse_page_report(const std::string &text, PageReport *report);

// Listening as GET /api/status shows it.
struct PageListening {
  int page = 0;
  bool playing = false;
  uint64_t samples_sent = 0;
  uint64_t samples_received = 0;   // as the page last reported
  uint64_t underruns = 0;          // as the page last reported
  std::vector<double> sent_ms;     // the recent chunks', arrival to written to the page's socket
  std::vector<double> latency_ms;  // the recent chunks', arrival to the page's queue
};
struct ListenStatus {
  bool available = false;
  ListenTarget target;
  bool have_point = false;  // the point listened to now (the peak's, when following it)
  double point[3] = {0, 0, 0};
  int rate = 0;
  uint64_t samples = 0;  // samples made since the start
  uint64_t gaps = 0;  // times the stream broke (frames lost to the ring) and listening began anew
  double history_seconds = 0;   // what a clip may reach back now
  std::vector<double> made_ms;  // the recent chunks', arrival to made
  std::vector<PageListening> pages;
};
nlohmann::json listen_status_json(const ListenStatus &status);

// The q-quantile (0..1) of values, by linear interpolation; NaN for none.
double quantile(std::vector<double> values, double q);

}  // namespace zelcamera
