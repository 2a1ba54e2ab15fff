// Recordings as zelrecord writes them, read piece by piece as float frames, so that a map of an
// hour takes the memory of a map of a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zelbeam_cli {

// Which part of a recording to read: from start_s for duration_s seconds (0: to the end).
struct Selection {
  double start_s = 0;
  double duration_s = 0;
  double raw_rate = 44100;  // raw files carry no rate
  // Frames [first_frame, first_frame + frame_count) instead of the seconds, when first_frame is
  // not negative.
  int64_t first_frame = -1;
  uint64_t frame_count = 0;
};

// The selected frames of a recording, in order, a piece at a time. Frames are interleaved floats,
// full scale [-1, 1) for integer formats.
class FrameSource {
 public:
  FrameSource() = default;
  FrameSource(const FrameSource &) = delete;
  FrameSource &operator=(const FrameSource &) = delete;
  virtual ~FrameSource() = default;

  virtual double rate() const = 0;
  virtual int channels() const = 0;
  // Frames the whole selection holds, read or not.
  virtual uint64_t frames() const = 0;
  // Reads the next frames, at most `capacity` of them, into `out` (capacity * channels() floats).
  // Returns how many were read, 0 at the end of the selection; on failure 0 with *why set to a
  // one-line reason (*why stays empty otherwise).
  // A sample that is not a finite number fails the read, named by its file, frame and channel.
  virtual size_t read(float *out, size_t capacity, std::string *why) = 0;
  // The index of the file's first frame in the recording it is part of, where the file keeps it
  // (zelrecord's split HDF5 files); -1 otherwise.
  virtual int64_t start_frame() const { return -1; }
};

// Opens a recording and selects its part: .h5 or .hdf5 (dataset time_data, frames x channels,
// attribute sample_freq), .wav and .rf64 (through libsndfile), anything else raw 192-byte frames
// of 64 big-endian 24-bit samples. Returns null with *why set when it cannot.
std::unique_ptr<FrameSource> open_recording(const std::string &path, const Selection &selection,
                                            std::string *why);

// A raw recording of `bytes` bytes from an open stream (any FILE, a memory one too), which the
// source closes; `name` names it in messages.
std::unique_ptr<FrameSource> open_raw(FILE *file, uint64_t bytes, const std::string &name,
                                      const Selection &selection, std::string *why);

// The first sample of `frames` interleaved frames that is not a finite number: true with its
// frame and channel, false when every sample is finite.
bool find_non_finite(const float *samples, size_t frames, int channels, size_t *frame,
                     int *channel);

// Raw frames to floats: `frames` frames of 64 big-endian 24-bit samples, each divided by 2^23.
void decode_raw(const unsigned char *bytes, size_t frames, float *out);

}  // namespace zelbeam_cli
