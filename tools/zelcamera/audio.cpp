/*
 * Lets a page listen toward a point and download a recent clip. A reader thread reads fixed blocks
 * through its own cursor, writes every frame into FrameHistory (silence where frames were skipped)
 * and, while a target is set, beamforms each block toward it. The output is published as encoded
 * PCM chunks into a ring of kChunksHeld slots. Each attached page has a sender thread that waits
 * on chunks_cv_ and sends the chunks made since it began to play. clip replays the history through
 * its own listener. Locks are taken in the order pages_lock_, chunks_lock_, then a page's
 * stats_lock.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>

#include <pthread.h>
#include <sched.h>

namespace zelcamera {
namespace {

// Every cursor read returns exactly this many frames. feed and the per-block buffers are sized
// from it.
constexpr int kReadFrames = 441;  // 10 ms at 44100 Hz; divides the default buffer
constexpr size_t kFrameBytes = ZEL_FRAME_BYTES;
constexpr size_t kChunksHeld = 64;       // what a page that fell behind may still catch
// One latency is kept per chunk, so at 10 ms a chunk this is 20 s.
constexpr size_t kLatenciesKept = 2000;  // per page: 20 s of chunks
constexpr size_t kClipPiece = 4410;      // frames copied out of the history at a time
// The history holds (kMaxClipSeconds + kSpareSeconds) * rate frames. The spare covers the lead-in
// a clip's listener withholds.
constexpr double kSpareSeconds = 1;      // history beyond the longest clip: the sound's way
// Under the capture thread's real-time priority (10), above every ordinary thread: a sample
// that waits behind a compiler or a browser's drawing is heard late, or not at all.
constexpr int kRealtimePriority = 5;

// Latencies are this wall time minus a chunk's arrival time, so arrival times must come from the
// same realtime clock.
double wall_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Where the capture itself got real-time priority, the process may give it: the sound's threads
// take it too. Otherwise they run as they are.
void hurry(std::thread &thread) {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
}

// Bounds each latency record to the newest kLatenciesKept entries.
void keep_recent(std::deque<double> *times, double ms) {
  times->push_back(ms);
  if (times->size() > kLatenciesKept) times->pop_front();
}

}  // namespace

struct Audio::Page {
  int id = 0;
  Send send;
  // Atomic because the sender's wait predicate and detach both read it.
  std::atomic<bool> closed{false};
  std::thread sender;
  bool playing = false;      // under chunks_lock_
  uint64_t start_after = 0;  // under chunks_lock_: the newest chunk when it began to play
  // Written by the sender and read by status without the page's lock.
  std::atomic<uint64_t> samples_sent{0};
  std::mutex stats_lock;  // guards what follows
  uint64_t received = 0;
  uint64_t underruns = 0;
  std::deque<double> sent_ms;
  std::deque<double> latency_ms;
};

// ---- FrameHistory ------------------------------------------------------------------------------

FrameHistory::FrameHistory(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)),
      frames_(new unsigned char[capacity_ * kFrameBytes]) {}

// Slots are indexed by stream position modulo capacity_. With a capacity of 10, a total of 8 and a
// count of 5, slots 8 and 9 are written, then 0 to 2.
void FrameHistory::append(const unsigned char *frames, size_t count) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Only the last capacity_ frames can be kept.
  if (count > capacity_) {
    // The leading frames that would be overwritten at once are skipped, but total_ still counts
    // them, so each slot stays tied to its stream position.
    frames += (count - capacity_) * kFrameBytes;
    total_ += count - capacity_;
    count = capacity_;
  }
  while (count > 0) {
    const size_t at = total_ % capacity_;
    const size_t n = std::min(count, capacity_ - at);
    std::memcpy(frames_.get() + at * kFrameBytes, frames, n * kFrameBytes);
    frames += n * kFrameBytes;
    total_ += n;
    count -= n;
  }
}

void FrameHistory::append_silence(size_t count) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Uses the same skip as append: total_ advances past silence that would not fit.
  total_ += count > capacity_ ? count - capacity_ : 0;
  count = std::min(count, capacity_);
  while (count > 0) {
    const size_t at = total_ % capacity_;
    const size_t n = std::min(count, capacity_ - at);
    std::memset(frames_.get() + at * kFrameBytes, 0, n * kFrameBytes);
    total_ += n;
    count -= n;
  }
}

bool FrameHistory::read(uint64_t from, size_t count, unsigned char *dest) const {
  const std::lock_guard<std::mutex> guard(lock_);
  // The whole range must already be written and its oldest frame still held. With a capacity of
  // 100 and a total of 250, a read from 150 succeeds and a read from 149 fails.
  if (from + count > total_ || total_ - from > capacity_) return false;
  while (count > 0) {
    const size_t at = from % capacity_;
    const size_t n = std::min(count, capacity_ - at);
    std::memcpy(dest, frames_.get() + at * kFrameBytes, n * kFrameBytes);
    dest += n * kFrameBytes;
    from += n;
    count -= n;
  }
  return true;
}

uint64_t FrameHistory::total() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

// ---- Audio ---------------------------------------------------------------------------------

Audio::Audio(const zelbeam_geometry_t *geometry, int rate, PeakSource peak)
    : geometry_(geometry),
      rate_(rate),
      peak_(std::move(peak)),
      channels_(zelbeam_geometry_count(geometry, nullptr)),
      history_(static_cast<size_t>((kMaxClipSeconds + kSpareSeconds) * rate)),
      listener_(nullptr, zelbeam_listener_free),
      chunks_(kChunksHeld) {
  decoded_.resize(static_cast<size_t>(kReadFrames) * channels_);
  out_.resize(kReadFrames);
}

Audio::~Audio() {
  // The reader is stopped before the pages go. Ids are collected under the lock and detached
  // outside it, because detach takes pages_lock_ itself and joins the sender.
  stop();
  std::vector<int> ids;
  {
    const std::lock_guard<std::mutex> guard(pages_lock_);
    for (const auto &[id, page] : pages_) ids.push_back(id);
  }
  for (int id : ids) detach(id);
}

std::string Audio::start(zelarray_t *handle, bool realtime) {
  zelerror err = 0;
  // Each read through this cursor yields kReadFrames frames.
  cursor_ = zelcursor_create(handle, kReadFrames, &err);
  if (err != 0) return std::string("cannot make the listening reader: ") + zelarray_strerror(err);
  handle_ = handle;
  realtime_.store(realtime);
  reader_ = std::thread(&Audio::run, this, handle, cursor_);
  if (realtime) hurry(reader_);
  return "";
}

void Audio::stop() {
  // run checks this flag between reads, so the join waits for the current blocking read to return.
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  zelerror err = 0;
  if (cursor_ != nullptr) zelcursor_delete(handle_, cursor_, &err);
  cursor_ = nullptr;
  const std::lock_guard<std::mutex> guard(chunks_lock_);
  chunks_cv_.notify_all();
}

void Audio::run(zelarray_t *handle, zelcursor_t *cursor) {
  zelerror err = 0;
  // The skipped-frame count only grows. Its rise between reads is the number of frames the cursor
  // passed over.
  uint64_t skipped = zelcursor_get_skipped_frames(handle, cursor, &err);
  while (!stop_.load()) {
    void *data = nullptr;
    int32_t ts[2] = {0, 0};
    // A blocking read returns nothing only when the capture stops or has ended.
    if (zelarray_get_cursorptr(handle, cursor, &data, ts, &err) != zel_true) break;
    const uint64_t now = zelcursor_get_skipped_frames(handle, cursor, &err);
    // The gap is recorded before the new block, so the history and the chunks' sample indices stay
    // aligned with the stream.
    if (now != skipped) lose(now - skipped);
    skipped = now;
    // The arrival time is the block's timestamp in seconds plus nanoseconds.
    feed(static_cast<const unsigned char *>(data), kReadFrames, ts[0] + ts[1] * 1e-9);
  }
}

void Audio::lose(uint64_t lost) {
  // The listener's held frames no longer join onto what follows, so it is reset. next_first_ still
  // advances by the whole loss, so pages see the jump in sample index.
  history_.append_silence(static_cast<size_t>(std::min<uint64_t>(lost, history_.capacity())));
  if (listener_) zelbeam_listener_reset(listener_.get(), nullptr);
  next_first_ += lost;
  // The gap count is kept under target_lock_ because status reads it from another thread.
  const std::lock_guard<std::mutex> guard(target_lock_);
  ++gaps_;
}

void Audio::feed(const unsigned char *frames, size_t count, double arrival) {
  // The history is appended for every block, even while nobody listens, so that clips work without
  // a live target.
  history_.append(frames, count);
  // Target changes take effect only here, on the reader thread, at a block boundary. This thread
  // is the only one that touches listener_.
  apply_target();
  if (!listening_) return;
  // Grows the buffers if a larger block ever arrives.
  if (decoded_.size() < count * static_cast<size_t>(channels_)) {
    decoded_.resize(count * static_cast<size_t>(channels_));
    out_.resize(count);
  }
  zelerror decode_err = 0;
  zelarray_decode_samples_float(frames, static_cast<int>(count), decoded_.data(), &decode_err);
  zelbeam_error err = ZELBEAM_OK;
  // The listener may return 0 samples while it is still filling its lead-in.
  const size_t made = zelbeam_listener_push(listener_.get(), decoded_.data(), count, channels_,
                                            out_.data(), out_.size(), &err);
  if (made > 0) publish(out_.data(), made, arrival);
}

// Takes the target the HTTP side set, and for the peak, where the latest map puts it.
void Audio::apply_target() {
  // The target is copied and the change flag cleared under the lock, then acted on outside it.
  ListenTarget wanted;
  bool changed = false;
  {
    const std::lock_guard<std::mutex> guard(target_lock_);
    wanted = target_;
    changed = target_changed_;
    target_changed_ = false;
  }
  // Turning off sends one empty chunk only if sound was flowing. The listener itself is kept for
  // the next aim.
  if (changed && wanted.kind == ListenTarget::kOff) {
    if (listening_) pause_stream();
    listening_ = false;
    const std::lock_guard<std::mutex> guard(target_lock_);
    have_point_ = false;
    return;
  }
  // The peak is re-read every block. move_to returns early while the peak has not moved.
  if (wanted.kind == ListenTarget::kPeak) {
    // Before the first map there is nothing to aim at; the old point, if any, plays on.
    double xyz[3] = {0, 0, 0};
    if (peak_ && peak_(xyz)) move_to(xyz);
  } else if (wanted.kind == ListenTarget::kPoint && changed) {
    move_to(wanted.xyz);
  }
}

// Aims the listener at xyz, making it at the first aim. A point it cannot take (the peak on a
// microphone) leaves it where it was.
void Audio::move_to(const double *xyz) {
  {
    const std::lock_guard<std::mutex> guard(target_lock_);
    // An exact match on all three coordinates means there is nothing to do.
    if (listening_ && have_point_ && std::equal(xyz, xyz + 3, point_)) return;
  }
  zelbeam_error err = ZELBEAM_OK;
  if (!listener_) {
    // On the first aim, a failed creation leaves listener_ null and listening_ false.
    listener_.reset(make_listener(xyz, &err));
  } else {
    // Back from silence, the held frames are old: start afresh rather than fade from them.
    if (!listening_) zelbeam_listener_reset(listener_.get(), nullptr);
    zelbeam_listener_set_point(listener_.get(), 0, xyz, &err);
  }
  // On an error the listener stays at its previous point and the recorded point stays unchanged.
  if (!listener_ || err != ZELBEAM_OK) return;
  listening_ = true;
  const std::lock_guard<std::mutex> guard(target_lock_);
  have_point_ = true;
  std::copy(xyz, xyz + 3, point_);
}

zelbeam_listener_t *Audio::make_listener(const double *xyz, zelbeam_error *err) const {
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.rate = rate_;
  return zelbeam_listener_create(geometry_, xyz, 1, &settings, err);
}

// Frames a listener toward xyz withholds before its first output: the sound's way to the
// farthest microphone, and a few for the interpolation.
size_t Audio::lead_in_frames(const double *xyz) const {
  // For example, with a farthest distance of 1.5 m, a speed of sound of 343 m/s and a rate of
  // 44100, this gives ceil(192.9) + 4 = 197 frames.
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  double farthest = 0;
  for (int c = 0; c < channels_; ++c) {
    double m[3] = {0, 0, 0};
    zelbeam_geometry_position(geometry_, c, m, nullptr);
    farthest = std::max(farthest, std::hypot(xyz[0] - m[0], xyz[1] - m[1], xyz[2] - m[2]));
  }
  return static_cast<size_t>(std::ceil(farthest / settings.speed_of_sound * rate_)) + 4;
}

void Audio::publish(const float *samples, size_t count, double arrival) {
  // Each chunk carries the rate, its first sample's index and its arrival time. The shared_ptr
  // keeps a chunk alive for senders after its slot is reused.
  auto chunk = std::make_shared<Chunk>();
  chunk->samples = count;
  chunk->frame =
      encode_pcm(PcmChunk{static_cast<uint32_t>(rate_), next_first_, arrival}, samples, count);
  // An empty pause chunk adds 0 to next_first_, so indices stay continuous across a pause.
  next_first_ += count;
  chunk->arrival = arrival;
  {
    const std::lock_guard<std::mutex> guard(target_lock_);
    samples_ += count;
    if (count > 0) keep_recent(&made_ms_, (wall_seconds() - arrival) * 1e3);
  }
  const std::lock_guard<std::mutex> guard(chunks_lock_);
  // Sequences start at 1. A slot is overwritten by the chunk kChunksHeld newer than the one it
  // held.
  chunk->sequence = ++newest_;
  chunks_[newest_ % chunks_.size()] = std::move(chunk);
  chunks_cv_.notify_all();
}

// An empty chunk tells the pages that the stream pauses, so that they stop waiting for it.
void Audio::pause_stream() {
  publish(nullptr, 0, wall_seconds());
}

std::string Audio::check(const ListenTarget &target) {
  // Only a fixed point is checked, by building and freeing a listener. The peak target is resolved
  // later, on the reader thread.
  if (target.kind != ListenTarget::kPoint) return "";
  zelbeam_error err = ZELBEAM_OK;
  zelbeam_listener_free(make_listener(target.xyz, &err));
  return err == ZELBEAM_OK ? "" : std::string("listen: ") + zelbeam_strerror(err);
}

void Audio::set(const ListenTarget &target) {
  const std::lock_guard<std::mutex> guard(target_lock_);
  // Only records the request; apply_target acts on it at the next block.
  target_ = target;
  target_changed_ = true;
}

ListenTarget Audio::target() {
  const std::lock_guard<std::mutex> guard(target_lock_);
  return target_;
}

Clip Audio::clip(const ClipRequest &request) {
  // One clip at a time. Its own listener leaves the live stream's listener untouched.
  const std::lock_guard<std::mutex> one_at_a_time(clip_lock_);
  zelbeam_error err = ZELBEAM_OK;
  std::unique_ptr<zelbeam_listener_t, void (*)(zelbeam_listener_t *)> listener(
      make_listener(request.xyz, &err), zelbeam_listener_free);
  if (!listener) {
    // Running out of memory is reported as 503 and any other refusal as 400.
    return Clip{err == ZELBEAM_ENOMEM ? 503 : 400,
                std::string("listen.wav: ") + zelbeam_strerror(err), ""};
  }
  // For example, 2 s at 44100 gives 88200 frames.
  const auto wanted = static_cast<size_t>(std::lround(request.seconds * rate_));
  const size_t lead_in = lead_in_frames(request.xyz);
  if (wanted + lead_in > history_.capacity()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "listen.wav: the sound takes %.2f s from that point to the array; at most "
                  "%.2f s are kept beyond a clip",
                  static_cast<double>(lead_in) / rate_, kSpareSeconds);
    return Clip{400, text, ""};
  }
  const uint64_t total = history_.total();
  const size_t held = static_cast<size_t>(std::min<uint64_t>(total, history_.capacity()));
  // Takes the most recent frames: the wanted length plus the lead-in, or everything held if that
  // is less.
  const size_t count = std::min(held, wanted + lead_in);
  std::vector<float> samples;
  samples.reserve(count);
  std::vector<unsigned char> raw(kClipPiece * kFrameBytes);
  std::vector<float> decoded(kClipPiece * static_cast<size_t>(channels_));
  std::vector<float> out(kClipPiece);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kClipPiece, count - done);
    // The reader keeps appending during the loop. If it overwrites the oldest frames still needed,
    // the read fails.
    if (!history_.read(total - count + done, n, raw.data())) {
      return Clip{503, "listen.wav: the stream overtook the clip; try again", ""};
    }
    zelerror decode_err = 0;
    zelarray_decode_samples_float(raw.data(), static_cast<int>(n), decoded.data(), &decode_err);
    const size_t made = zelbeam_listener_push(listener.get(), decoded.data(), n, channels_,
                                              out.data(), out.size(), nullptr);
    samples.insert(samples.end(), out.begin(), out.begin() + static_cast<long>(made));
    done += n;
  }
  // The listener withholds its lead-in, so a short history can produce fewer samples than asked
  // for.
  if (samples.size() < wanted) {
    char text[120];
    std::snprintf(text, sizeof text, "listen.wav: only %.2f s heard toward that point so far",
                  static_cast<double>(samples.size()) / rate_);
    return Clip{503, text, ""};
  }
  // Keeps the newest `wanted` samples, dropping the extra ones from the start.
  samples.erase(samples.begin(), samples.end() - static_cast<long>(wanted));
  return Clip{200, "", wav_float_bytes(samples, rate_)};
}

// ---- Pages ---------------------------------------------------------------------------------

int Audio::attach(Send send) {
  auto page = std::make_unique<Page>();
  page->send = std::move(send);
  Page *raw = page.get();
  {
    const std::lock_guard<std::mutex> guard(pages_lock_);
    page->id = next_page_++;
    // The page is in the map before its sender starts, and raw stays valid until detach has joined
    // that sender.
    pages_.emplace(page->id, std::move(page));
  }
  raw->sender = std::thread(&Audio::send_chunks, this, raw);
  if (realtime_.load()) hurry(raw->sender);
  return raw->id;
}

void Audio::detach(int id) {
  std::unique_ptr<Page> page;
  {
    const std::lock_guard<std::mutex> guard(pages_lock_);
    const auto it = pages_.find(id);
    if (it == pages_.end()) return;
    page = std::move(it->second);
    // Removed from the map first, so page_message and status can no longer reach the page while it
    // is being torn down.
    pages_.erase(it);
  }
  {
    // Under the lock, so that the sender is either before its check or already waiting.
    const std::lock_guard<std::mutex> guard(chunks_lock_);
    page->closed.store(true);
    chunks_cv_.notify_all();
  }
  // The page is destroyed only after its sender has returned.
  if (page->sender.joinable()) page->sender.join();
}

void Audio::page_message(int id, const std::string &text) {
  PageReport report;
  // A report that does not parse is ignored.
  if (!parse_page_report(text, &report).empty()) return;
  const double received_at = wall_seconds();
  const std::lock_guard<std::mutex> guard(pages_lock_);
  const auto it = pages_.find(id);
  if (it == pages_.end()) return;
  Page &page = *it->second;
  if (report.has_play) {
    const std::lock_guard<std::mutex> chunks(chunks_lock_);
    // Pressing play sets start_after to the newest chunk, so only chunks made afterwards are sent.
    // Playing again after a pause resumes from the newest chunk.
    if (report.play && !page.playing) page.start_after = newest_;
    page.playing = report.play;
    chunks_cv_.notify_all();
  }
  const std::lock_guard<std::mutex> stats(page.stats_lock);
  if (report.has_counts) {
    page.received = report.received;
    page.underruns = report.underruns;
  }
  // The latency is the time this report was received minus the report's ack value, in
  // milliseconds.
  if (report.has_ack) keep_recent(&page.latency_ms, (received_at - report.ack) * 1e3);
}

// Sends every chunk made since the page began to play, in order; a page more than kChunksHeld
// behind skips to the oldest still held, and the jump in the first sample's index tells it so.
void Audio::send_chunks(Page *page) {
  uint64_t sent = 0;
  std::vector<std::shared_ptr<const Chunk>> due;
  while (true) {
    due.clear();
    {
      std::unique_lock<std::mutex> lock(chunks_lock_);
      chunks_cv_.wait(lock, [&] {
        return page->closed.load() ||
               (page->playing && newest_ > std::max(sent, page->start_after));
      });
      if (page->closed.load()) return;
      // Chunks made before the page began to play are never sent.
      sent = std::max(sent, page->start_after);
      // This is the oldest sequence still held. With 64 slots and newest_ at 100 it is 37; before
      // 64 chunks exist it is 1.
      const uint64_t oldest = newest_ >= chunks_.size() ? newest_ - chunks_.size() + 1 : 1;
      // For example, with sent at 20 and newest_ at 100, chunks 37 to 100 are due, and the page
      // sees the index jump past 21 to 36.
      for (uint64_t s = std::max(sent + 1, oldest); s <= newest_; ++s) {
        due.push_back(chunks_[s % chunks_.size()]);
      }
      sent = newest_;
    }
    // Sending happens outside the lock, so a slow page never holds up publish. due keeps the
    // chunks alive.
    for (const auto &chunk : due) {
      if (!page->send(chunk->frame)) return;  // the page went away: its close detaches it
      page->samples_sent += chunk->samples;
      // Pause chunks are sent but left out of the latency record.
      if (chunk->samples == 0) continue;
      const std::lock_guard<std::mutex> stats(page->stats_lock);
      keep_recent(&page->sent_ms, (wall_seconds() - chunk->arrival) * 1e3);
    }
  }
}

ListenStatus Audio::status() {
  ListenStatus s;
  s.available = true;
  s.rate = rate_;
  const uint64_t held = std::min<uint64_t>(history_.total(), history_.capacity());
  // The spare second beyond kMaxClipSeconds is held but not offered.
  s.history_seconds = std::min(kMaxClipSeconds, static_cast<double>(held) / rate_);
  {
    const std::lock_guard<std::mutex> guard(target_lock_);
    s.made_ms.assign(made_ms_.begin(), made_ms_.end());
    s.target = target_;
    s.have_point = have_point_;
    std::copy(point_, point_ + 3, s.point);
    s.samples = samples_;
    s.gaps = gaps_;
  }
  // Locks follow the same order as page_message: pages_lock_, then chunks_lock_, then stats_lock.
  const std::lock_guard<std::mutex> guard(pages_lock_);
  for (const auto &[id, page] : pages_) {
    PageListening p;
    p.page = id;
    {
      const std::lock_guard<std::mutex> chunks(chunks_lock_);
      p.playing = page->playing;
    }
    p.samples_sent = page->samples_sent.load();
    const std::lock_guard<std::mutex> stats(page->stats_lock);
    p.samples_received = page->received;
    p.underruns = page->underruns;
    p.sent_ms.assign(page->sent_ms.begin(), page->sent_ms.end());
    p.latency_ms.assign(page->latency_ms.begin(), page->latency_ms.end());
    s.pages.push_back(std::move(p));
  }
  return s;
}

}  // namespace zelcamera
