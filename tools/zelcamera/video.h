// The picture: a GStreamer source description, scaled to at most kMaxWidth pixels wide, at most
// kMaxRate frames a second, encoded as JPEG; the newest frame is kept for the pages, as the newest
// map is. A source that fails, ends or goes quiet is rebuilt every second until it comes back;
// the maps never wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "newest.h"

namespace zelcamera {

inline constexpr int kMaxWidth = 1280;
inline constexpr double kMaxRate = 30;

// One picture as the page receives it: a 24-byte little-endian header, "ZJPG", uint32 width,
// height, sequence, float64 seconds since the video started; then the JPEG file.
inline constexpr size_t kPictureHeaderBytes = 24;
std::string encode_picture(uint32_t width, uint32_t height, uint32_t sequence, double time,
                           const unsigned char *jpeg, size_t bytes);

// Lets through at most `per_second` frames a second of a stream stamped in seconds, taking each
// frame that is due, so that a source at that rate, with jitter, loses none.
class RateLimiter {
 public:
  explicit RateLimiter(double per_second) : period_(1 / per_second) {}
  bool admit(double seconds);

 private:
  double period_;
  std::optional<double> next_;
};

struct VideoState {
  int width = 0, height = 0;  // of the latest picture; 0 before the first
  uint64_t frames = 0;        // pictures since the start
  double frames_per_second = 0;
  std::string state = "starting";  // "starting", "playing" or "lost"
  std::string reason;              // why it is lost
};

struct VideoFrame {
  uint64_t sequence = 0;
  std::string frame;  // encode_picture's bytes
};

// "" when `description` and the conversion behind it make a pipeline; else GStreamer's reason.
// Starts GStreamer the first time.
std::string check_video_source(const std::string &description);

class Video {
 public:
  // `log` hears each change of state, from the video's own thread.
  Video(std::string description, std::function<void(const std::string &)> log);
  ~Video();
  Video(const Video &) = delete;
  Video &operator=(const Video &) = delete;

  void start();
  // Stops the pipeline and wakes every waiter. Idempotent.
  void stop();

  VideoState state();
  std::shared_ptr<const VideoFrame> latest();
  // A frame newer than `sequence`, or null once `cancelled` or stopped.
  std::shared_ptr<const VideoFrame> wait_newer(uint64_t sequence,
                                               const std::atomic<bool> &cancelled);
  void wake_waiters();

  // Takes one encoded picture from the pipeline.
  void publish(int width, int height, const unsigned char *jpeg, size_t bytes);
  // Whether a buffer stamped `seconds` (or arriving now, when it has no stamp) is kept.
  bool admit(std::optional<double> seconds);

 private:
  void supervise();
  std::optional<std::string> play_once();
  void set_lost(const std::string &why);
  bool pause_a_second();

  std::string description_;
  std::function<void(const std::string &)> log_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> last_frame_{0};  // steady seconds of the latest picture
  double started_ = 0;                 // steady seconds at start()

  std::mutex limiter_lock_;
  RateLimiter limiter_{kMaxRate};

  Newest<VideoFrame> pictures_;
  std::mutex lock_;                 // guards what follows
  std::condition_variable paused_;  // the supervisor's pause between attempts
  VideoState state_;
};

}  // namespace zelcamera
