// Recordings as zelrecord writes them, read into float samples.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zelbeam_cli {

struct Recording {
  std::vector<float> samples;  // frames x channels, interleaved, full scale [-1, 1)
  size_t frames = 0;
  int channels = 0;
  double rate = 0;
};

// Which part of a recording to read: from start_s for duration_s seconds (0: to the end).
struct Selection {
  double start_s = 0;
  double duration_s = 0;
  double raw_rate = 44100;  // raw files carry no rate
};

// The selected part of a recording read a piece at a time, so that memory stays the same however
// long the recording is. The types are told apart as read_recording says.
class RecordingReader {
 public:
  struct Shape {
    size_t frames = 0;  // in the selection
    int channels = 0;
    double rate = 0;
  };
  class Source {
   public:
    virtual ~Source() = default;
    // The next `frames` frames of the selection into out (frames x channels values).
    virtual std::string read(size_t frames, float *out) = 0;
  };

  // Opens a recording at the start of the selection. Returns "" on success, else a one-line
  // reason.
  std::string open(const std::string &path, const Selection &selection);
  // Reads the next frames of the selection, at most max_frames, into out (room for max_frames x
  // channels values); *got is 0 once the selection is used up. Returns "" or a reason.
  std::string read(size_t max_frames, float *out, size_t *got);

  size_t frames() const { return shape_.frames; }
  int channels() const { return shape_.channels; }
  double rate() const { return shape_.rate; }

 private:
  std::unique_ptr<Source> source_;
  Shape shape_;
  size_t left_ = 0;
};

// Reads the selected part of a recording: .h5 (dataset time_data, float frames x channels,
// attribute sample_freq), .wav and .rf64 (through libsndfile), anything else raw 192-byte frames
// of 64 big-endian 24-bit samples. Returns "" on success, else a one-line reason.
std::string read_recording(const std::string &path, const Selection &selection, Recording *out);

}  // namespace zelbeam_cli
