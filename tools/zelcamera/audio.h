// Listening live: a reader of its own takes 10 ms buffers from the capture's ring, keeps the last
// seconds of every channel for clips toward any point, and, while something is listened to,
// beamforms each buffer toward the point (delay-and-sum in time) and hands the samples to every
// page that plays them. Each page has a sender thread of its own, so a slow page loses its
// samples and holds up no one else; the maps never wait for any of this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_api.h"
#include "zelbeam.h"
#include "zellib.h"

namespace zelcamera {

// The last frames of the stream, as the ring holds them (192 bytes each), counted from the start.
class FrameHistory {
 public:
  explicit FrameHistory(size_t capacity);
  void append(const unsigned char *frames, size_t count);
  void append_silence(size_t count);
  // Copies frames [from, from + count) into dest; false when any of them is no longer (or not
  // yet) held.
  bool read(uint64_t from, size_t count, unsigned char *dest) const;
  uint64_t total() const;  // frames appended since the start
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::unique_ptr<unsigned char[]> frames_;  // left uninitialised: pages are touched as written
  mutable std::mutex lock_;
  uint64_t total_ = 0;
};

class Audio {
 public:
  // Sends one binary frame to a page; false once the page is gone.
  using Send = std::function<bool(const std::string &frame)>;
  // The latest map's peak into xyz[3]; false before the first map.
  using PeakSource = std::function<bool(double *xyz)>;

  // The geometry must outlive the Audio. Clips reach back kMaxClipSeconds plus a second for the
  // sound's way to the farthest microphone.
  Audio(const zelbeam_geometry_t *geometry, int rate, PeakSource peak);
  ~Audio();
  Audio(const Audio &) = delete;
  Audio &operator=(const Audio &) = delete;

  // Reads the capturing handle through a cursor of its own on a thread of its own, at real-time
  // priority (below the capture's) when `realtime`, as are the pages' senders. "" or why not.
  // stop() ends the thread (it also ends when the capture stops); idempotent.
  std::string start(zelarray_t *handle, bool realtime);
  void stop();

  // What the reader does with each buffer, callable directly when no handle is read: `count`
  // frames whose first datagram arrived at `arrival` (Unix seconds); `lost` frames missing
  // before them (the reader was overtaken), which restart the listening.
  void feed(const unsigned char *frames, size_t count, double arrival);
  void lose(uint64_t lost);

  // Whether a target can be listened to: "" or why not (a point on a microphone).
  std::string check(const ListenTarget &target);
  // Takes effect at the next buffer; a new point fades in over 256 samples.
  void set(const ListenTarget &target);
  ListenTarget target();

  // The last request.seconds toward a point, as a WAV file.
  Clip clip(const ClipRequest &request);

  // A page that may play the stream; its id. detach() joins its sender.
  int attach(Send send);
  void detach(int id);
  // A text message from a page (PageReport); anything else is ignored.
  void page_message(int id, const std::string &text);

  ListenStatus status();

 private:
  struct Chunk {
    uint64_t sequence = 0;
    size_t samples = 0;
    double arrival = 0;
    std::string frame;
  };
  struct Page;

  void run(zelarray_t *handle, zelcursor_t *cursor);
  void apply_target();
  void move_to(const double *xyz);
  void publish(const float *samples, size_t count, double arrival);
  void pause_stream();
  void send_chunks(Page *page);
  zelbeam_listener_t *make_listener(const double *xyz, zelbeam_error *err) const;
  size_t lead_in_frames(const double *xyz) const;

  const zelbeam_geometry_t *geometry_;
  int rate_;
  PeakSource peak_;
  int channels_ = 64;
  FrameHistory history_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  std::thread reader_;
  zelarray_t *handle_ = nullptr;
  zelcursor_t *cursor_ = nullptr;

  // The reader's own state.
  std::unique_ptr<zelbeam_listener_t, void (*)(zelbeam_listener_t *)> listener_;
  bool listening_ = false;
  std::vector<float> decoded_;
  std::vector<float> out_;
  uint64_t next_first_ = 0;  // stream index of the next sample made

  std::mutex target_lock_;  // guards what follows
  ListenTarget target_;
  bool target_changed_ = false;
  bool have_point_ = false;
  double point_[3] = {0, 0, 0};
  uint64_t samples_ = 0;
  uint64_t gaps_ = 0;
  std::deque<double> made_ms_;

  std::mutex clip_lock_;  // one clip at a time: each takes a core for a moment

  std::mutex chunks_lock_;  // guards the chunks, and each page's playing and start
  std::condition_variable chunks_cv_;
  std::vector<std::shared_ptr<const Chunk>> chunks_;  // a ring, by sequence
  uint64_t newest_ = 0;                               // sequence of the newest chunk, 0: none

  std::mutex pages_lock_;
  std::map<int, std::unique_ptr<Page>> pages_;
  int next_page_ = 1;
};

}  // namespace zelcamera
