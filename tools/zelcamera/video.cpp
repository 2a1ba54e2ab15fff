/*
 * Runs a GStreamer pipeline built from a source description on a supervisor thread and turns each
 * encoded picture into a header-prefixed JPEG frame, published to a newest-frame store that page
 * senders wait on. A probe on the converter's input drops buffers over the rate limit before they
 * are converted, scaled and encoded; the appsink callback then updates the state and publishes.
 * play_once runs one pipeline until it errors, ends, stalls or is stopped, and supervise repeats
 * it, marking the video lost and pausing a second after each failure. lock_ guards the state and
 * the pause; limiter_lock_ guards the limiter shared by the streaming thread and play_once.
 */
#include "video.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "clock.h"

namespace zelcamera {
namespace {

using zeltool::now_seconds;

// Measured from the later of the pipeline's start and the last picture, so each new pipeline gets
// three seconds to produce its first picture.
constexpr double kStallSeconds = 3;  // without a picture, the source counts as lost
// An end of stream after at least this long, with at least one new picture, is not a loss:
// supervise builds the pipeline again without pausing.
constexpr double kLoopSeconds = 2;   // a source that ends after this long is played again at once
// These names find the sink and the converter with gst_bin_get_by_name after parsing, to attach
// the sample callback and the buffer probe.
constexpr const char *kSinkName = "zelcamera_sink";
constexpr const char *kConvertName = "zelcamera_convert";

// Square pixels, at most kMaxWidth wide, the source's aspect kept by videoscale; JPEG at a
// quality that keeps a 640 x 480 picture near 30 KB.
std::string full_description(const std::string &source) {
  // With source "videotestsrc" this gives "videotestsrc ! videoconvert name=zelcamera_convert !
  // videoscale ! ..."; max-buffers=1 with drop=true keeps only the newest picture when the
  // callback falls behind, and sync=true paces pictures by their timestamps.
  return source + " ! videoconvert name=" + kConvertName + " ! videoscale ! video/x-raw,width=[1," +
         std::to_string(kMaxWidth) +
         "],pixel-aspect-ratio=1/1 ! jpegenc quality=75 ! appsink name=" + kSinkName +
         " max-buffers=1 drop=true sync=true";
}

// gst_init runs once per process, even when check_video_source and start are called from different
// threads.
void start_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

struct PipelineDeleter {
  // The pipeline is set to NULL before the last unref so that its streaming threads stop first.
  void operator()(GstElement *pipeline) const {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};
using Pipeline = std::unique_ptr<GstElement, PipelineDeleter>;

// With fatal errors on, any parse error fails: a pipeline built alongside the error is unreffed,
// and the result is null with GStreamer's message in *why.
Pipeline parse(const std::string &source, std::string *why) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch_full(full_description(source).c_str(), nullptr,
                                               GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error != nullptr) {
    *why = error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  return Pipeline(pipeline);
}

// "element: message" of an error on the bus.
std::string error_text(GstMessage *message) {
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  // The element's kind, not its numbered name, so that each new try reads the same.
  GstObject *source = GST_MESSAGE_SRC(message);
  // For example "v4l2src" rather than "v4l2src0"; without a factory the object's name is used, and
  // failing that "video".
  GstElementFactory *factory =
      GST_IS_ELEMENT(source) ? gst_element_get_factory(GST_ELEMENT(source)) : nullptr;
  std::string text = "video";
  if (factory != nullptr) {
    text = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  } else if (source != nullptr && GST_OBJECT_NAME(source) != nullptr) {
    text = GST_OBJECT_NAME(source);
  }
  text += ": ";
  text += error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  return text;
}

// Runs on the streaming thread. A sample without caps or without a positive width and height is
// dropped but still returns OK, so the pipeline keeps flowing; the buffer stays mapped only while
// publish copies it.
GstFlowReturn on_sample(GstAppSink *sink, gpointer self) {
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  int width = 0;
  int height = 0;
  if (GstCaps *caps = gst_sample_get_caps(sample); caps != nullptr) {
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
  }
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstMapInfo map{};
  if (buffer != nullptr && width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    static_cast<Video *>(self)->publish(width, height, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Stamps are presentation times converted to seconds; a buffer without one is judged by its
// arrival time.
GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer self) {
  GstBuffer *buffer = gst_pad_probe_info_get_buffer(info);
  std::optional<double> stamp;
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    stamp = static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND;
  }
  return static_cast<Video *>(self)->admit(stamp) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

template <class T>
void put(std::string *out, size_t at, T value) {
  std::memcpy(out->data() + at, &value, sizeof value);
}

}  // namespace

// Offsets: 0 "ZJPG", 4 width, 8 height, 12 sequence, 16 the double time, 24 the JPEG, matching
// kPictureHeaderBytes.
std::string encode_picture(uint32_t width, uint32_t height, uint32_t sequence, double time,
                           const unsigned char *jpeg, size_t bytes) {
  std::string out(kPictureHeaderBytes + bytes, '\0');
  std::memcpy(out.data(), "ZJPG", 4);
  put(&out, 4, width);
  put(&out, 8, height);
  put(&out, 12, sequence);
  put(&out, 16, time);
  if (bytes > 0) std::memcpy(out.data() + kPictureHeaderBytes, jpeg, bytes);
  return out;
}

bool RateLimiter::admit(double seconds) {
  // A frame up to a quarter period early still counts as due; the schedule advances by whole
  // periods, so the average stays at the rate, and starts afresh after a pause.
  if (next_ && seconds < *next_ - period_ / 4) return false;
  // With 30 a second the period is 0.0333: a frame at 0 sets next to 0.0333; one at 0.030 passes
  // (not below 0.025) and next becomes 0.0667; one at 0.040 is dropped (below 0.0583). After a
  // pause, a frame at 5.0 lies a period or more past next, so the schedule restarts at 5.0333.
  next_ = next_ && seconds - *next_ < period_ ? *next_ + period_ : seconds + period_;
  return true;
}

std::string check_video_source(const std::string &description) {
  start_gstreamer();
  std::string why;
  // The pipeline is parsed and destroyed without playing, so only the description and its elements
  // are checked, not whether the source delivers pictures.
  const Pipeline pipeline = parse(description, &why);
  return pipeline ? "" : why;
}

Video::Video(std::string description, std::function<void(const std::string &)> log)
    : description_(std::move(description)), log_(std::move(log)) {}

Video::~Video() {
  stop();
}

void Video::start() {
  start_gstreamer();
  // Set before the supervisor starts, so every picture's time counts from here.
  started_ = now_seconds();
  thread_ = std::thread(&Video::supervise, this);
}

void Video::stop() {
  // exchange makes every call after the first return at once.
  if (stop_.exchange(true)) return;
  wake_waiters();
  {
    // Taking the lock orders the wake-up after the supervisor's check of the flag.
    const std::lock_guard<std::mutex> guard(lock_);
    paused_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool Video::admit(std::optional<double> seconds) {
  const std::lock_guard<std::mutex> guard(limiter_lock_);
  // limiter_lock_ is needed because this runs on the streaming thread while play_once may replace
  // the limiter.
  return limiter_.admit(seconds.value_or(now_seconds()));
}

void Video::publish(int width, int height, const unsigned char *jpeg, size_t bytes) {
  const double now = now_seconds();
  // Stored before anything else, so play_once's stall check sees the picture as soon as it
  // arrives.
  last_frame_.store(now);
  auto frame = std::make_shared<VideoFrame>();
  {
    const std::lock_guard<std::mutex> guard(lock_);
    frame->sequence = ++state_.frames;
    state_.width = width;
    state_.height = height;
    state_.state = "playing";
    state_.reason.clear();
  }
  frame->frame =
      encode_picture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     static_cast<uint32_t>(frame->sequence), now - started_, jpeg, bytes);
  pictures_.publish(std::move(frame), now);
}

VideoState Video::state() {
  VideoState s;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    s = state_;
  }
  s.frames_per_second = pictures_.per_second(now_seconds());
  return s;
}

std::shared_ptr<const VideoFrame> Video::latest() {
  return pictures_.latest();
}

std::shared_ptr<const VideoFrame> Video::wait_newer(uint64_t sequence,
                                                    const std::atomic<bool> &cancelled) {
  return pictures_.wait_newer(sequence, cancelled, stop_);
}

void Video::wake_waiters() {
  pictures_.wake();
}

void Video::set_lost(const std::string &why) {
  bool changed = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Logs only when the state or reason changes, so a source failing the same way every second is
    // reported once.
    changed = state_.state != "lost" || state_.reason != why;
    state_.state = "lost";
    state_.reason = why;
  }
  if (changed && log_) log_("video lost: " + why + "; trying again every second");
}

// Waits a second, or less when stopped; false when stopped.
bool Video::pause_a_second() {
  std::unique_lock<std::mutex> lock(lock_);
  // The predicate is checked under lock_ and stop notifies under the same lock, so a stop cannot
  // slip between the check and the wait.
  paused_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_.load(); });
  return !stop_.load();
}

void Video::supervise() {
  while (!stop_.load()) {
    const std::optional<std::string> why = play_once();
    if (stop_.load()) break;
    if (!why) continue;  // a source that played and ended: again at once
    set_lost(*why);
    if (!pause_a_second()) break;
  }
}

// Plays the pipeline until it fails, ends or stalls, or the video stops. Returns why it was lost,
// or nothing when it played a while and ended.
std::optional<std::string> Video::play_once() {
  std::string why;
  const Pipeline pipeline = parse(description_, &why);
  if (!pipeline) return why;
  // gst_bin_get_by_name returns a new reference, released once the callback or probe is attached;
  // the bin keeps its own.
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), kSinkName);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  GstElement *convert = gst_bin_get_by_name(GST_BIN(pipeline.get()), kConvertName);
  GstPad *pad = gst_element_get_static_pad(convert, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
  gst_object_unref(pad);
  gst_object_unref(convert);
  {
    const std::lock_guard<std::mutex> guard(limiter_lock_);
    // A fresh limiter for each pipeline, so stamps that begin again near zero are not dropped
    // against the previous pipeline's schedule.
    limiter_ = RateLimiter(kMaxRate);
  }

  GstBus *bus = gst_element_get_bus(pipeline.get());
  const double began = now_seconds();
  // The count before playing tells whether this pipeline produced any picture of its own.
  const uint64_t frames_before = state().frames;
  bool announced = false;
  std::optional<std::string> result;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  while (!stop_.load()) {
    // The 100 ms limit lets the loop check stop and stalls about ten times a second even when the
    // bus is silent.
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message != nullptr) {
      const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      const std::string text = error ? error_text(message) : "";
      gst_message_unref(message);
      if (error) {
        result = text;
      } else if (now_seconds() - began < kLoopSeconds || state().frames == frames_before) {
        result = "the video source ended";
      }
      break;
    }
    const VideoState s = state();
    if (!announced && s.frames > frames_before) {
      announced = true;
      if (log_) log_("video: " + std::to_string(s.width) + " x " + std::to_string(s.height));
    }
    // If the pipeline began at 10.0 and the last picture came at 9.5 from the previous one, quiet
    // counts from 10.0 and passes three seconds at 13.0.
    const double quiet = now_seconds() - std::max(began, last_frame_.load());
    if (quiet > kStallSeconds) {
      result = "no picture from the video source for " + std::to_string(int(kStallSeconds)) + " s";
      break;
    }
  }
  gst_object_unref(bus);
  return result;
}

}  // namespace zelcamera
