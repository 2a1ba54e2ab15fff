/*
 * Opens a recording as a FrameSource that hands out float frames of a chosen span. open_recording
 * picks the reader by extension: HDF5 for .h5 or .hdf5, libsndfile for .wav or .rf64, and raw
 * 24-bit frames for anything else. Each reader's open validates the file, fixes rate and channels,
 * and turns the Selection into a first frame and a count through select. read then returns
 * consecutive pieces, tracked by the shared Selected base. A piece from the float formats that
 * holds a non-finite sample is refused. On any failure the reason comes back through why and no
 * source is returned.
 */
#include "reader.h"

#include <hdf5.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace zelbeam_cli {
namespace {

constexpr int kRawChannels = 64;
// Each sample is a 3-byte 24-bit value, so one frame of 64 channels takes 192 bytes.
constexpr size_t kRawFrameBytes = 3 * kRawChannels;
// Frames decoded per read of a raw file at most: 768 KiB of bytes.
constexpr size_t kRawPiece = 4096;

// Compares case-insensitively, so suffix must be written in lower case: "REC.H5" matches ".h5".
bool ends_with(const std::string &text, const char *suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
      return false;
  return true;
}

// Frames [first, first + count) of `total` at `rate`, or the reason there are none.
std::string select(const Selection &s, double rate, uint64_t total, uint64_t *first,
                   uint64_t *count) {
  // An explicit frame range wins over seconds. first is clamped to total so that total - *first
  // cannot wrap, and a range past the end yields a count of 0 rather than an error.
  if (s.first_frame >= 0) {
    *first = std::min<uint64_t>(static_cast<uint64_t>(s.first_frame), total);
    *count = std::min<uint64_t>(s.frame_count, total - *first);
    return "";
  }
  // Seconds are rounded to the nearest frame: 0.5 s at 48000 Hz is frame 24000. A start at or past
  // the end is an error.
  const double start = std::round(s.start_s * rate);
  if (start >= static_cast<double>(total)) {
    char why[160];
    std::snprintf(why, sizeof why, "--start %g s is past the end of the recording (%.3f s)",
                  s.start_s, static_cast<double>(total) / rate);
    return why;
  }
  *first = static_cast<uint64_t>(start);
  *count = total - *first;
  // A positive duration is rounded too, but never below one frame: 0.00001 s at 48000 Hz rounds to
  // 0 and becomes 1. A duration of 0 keeps everything to the end.
  if (s.duration_s > 0)
    *count = std::min<uint64_t>(
        *count, static_cast<uint64_t>(std::max(1.0, std::round(s.duration_s * rate))));
  return "";
}

// The bookkeeping every source shares: its shape and the frames still to come.
class Selected : public FrameSource {
 public:
  double rate() const override { return rate_; }
  int channels() const override { return channels_; }
  // The selected count, not the length of the file.
  uint64_t frames() const override { return count_; }

 protected:
  double rate_ = 0;
  int channels_ = 0;
  // first_ is the file frame where the selection starts, count_ its length, and done_ how many
  // frames read has returned so far.
  uint64_t first_ = 0, count_ = 0, done_ = 0;
  // How many to read next for a caller's capacity.
  size_t next_piece(size_t capacity) const {
    // Zero once the selection is used up, which is how read ends up returning 0 at the end.
    return static_cast<size_t>(std::min<uint64_t>(capacity, count_ - done_));
  }
  // Formats that hold floats may hold samples that are not numbers, which would make a map of
  // nothing: the frames just read are refused, with the place of the first such sample.
  bool all_finite(const float *out, size_t frames, const std::string &path,
                  std::string *why) const {
    size_t frame = 0;
    int channel = 0;
    // The frame reported is the file's own (first_ + done_ + the offset in the piece), so this
    // must run before done_ advances.
    if (!find_non_finite(out, frames, channels_, &frame, &channel)) return true;
    *why = path + ": frame " + std::to_string(first_ + done_ + frame) + " of channel " +
           std::to_string(channel) + " is not finite";
    return false;
  }
};

class RawSource : public Selected {
 public:
  // The source takes ownership of file and closes it when destroyed.
  RawSource(FILE *file, std::string name) : file_(file, std::fclose), name_(std::move(name)) {}

  std::string open(uint64_t bytes, const Selection &s) {
    // bytes is the file size; an empty file, or one that is not whole frames, is refused before
    // anything is read.
    if (bytes == 0 || bytes % kRawFrameBytes != 0)
      return "'" + name_ + "' is not a raw recording: its size is not a whole number of " +
             std::to_string(kRawFrameBytes) + "-byte sample frames";
    rate_ = s.raw_rate;
    channels_ = kRawChannels;
    if (std::string why = select(s, s.raw_rate, bytes / kRawFrameBytes, &first_, &count_);
        !why.empty())
      return why;
    // Skips to the first selected frame, first_ * 192 bytes into the file.
    if (::fseeko(file_.get(), static_cast<off_t>(first_ * kRawFrameBytes), SEEK_SET) != 0)
      return "cannot read '" + name_ + "': " + std::strerror(errno);
    return "";
  }

  size_t read(float *out, size_t capacity, std::string *why) override {
    // At most kRawPiece frames per call whatever the capacity, so bytes_ never needs more than one
    // piece.
    const size_t frames = std::min(next_piece(capacity), kRawPiece);
    bytes_.resize(kRawPiece * kRawFrameBytes);
    if (frames > 0 && std::fread(bytes_.data(), kRawFrameBytes, frames, file_.get()) != frames) {
      *why = "cannot read '" + name_ + "': the file ended early";
      return 0;
    }
    // Raw samples are integers, so every decoded value is finite and no check follows.
    decode_raw(bytes_.data(), frames, out);
    done_ += frames;
    return frames;
  }

 private:
  std::unique_ptr<FILE, decltype(&std::fclose)> file_;
  std::string name_;
  std::vector<unsigned char> bytes_;
};

class SoundFileSource : public Selected {
 public:
  explicit SoundFileSource(std::string path) : path_(std::move(path)) {}

  std::string open(const Selection &s) {
    SF_INFO info{};
    // sf_open fills info with the file's frames, channels and rate; when it fails,
    // sf_strerror(nullptr) gives the reason.
    file_.reset(sf_open(path_.c_str(), SFM_READ, &info));
    if (!file_) return "cannot read '" + path_ + "': " + sf_strerror(nullptr);
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
      return "'" + path_ + "' holds no samples";
    rate_ = info.samplerate;
    channels_ = info.channels;
    if (std::string why = select(s, rate_, static_cast<uint64_t>(info.frames), &first_, &count_);
        !why.empty())
      return why;
    if (sf_seek(file_.get(), static_cast<sf_count_t>(first_), SEEK_SET) < 0)
      return "cannot read '" + path_ + "': " + sf_strerror(file_.get());
    return "";
  }

  size_t read(float *out, size_t capacity, std::string *why) override {
    // libsndfile returns interleaved floats frame by frame. A float WAV can carry non-finite
    // values, hence the check below.
    const size_t frames = next_piece(capacity);
    if (frames > 0 && sf_readf_float(file_.get(), out, static_cast<sf_count_t>(frames)) !=
                          static_cast<sf_count_t>(frames)) {
      *why = "cannot read '" + path_ + "': " + sf_strerror(file_.get());
      return 0;
    }
    if (!all_finite(out, frames, path_, why)) return 0;
    done_ += frames;
    return frames;
  }

 private:
  std::string path_;
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file_{nullptr, sf_close};
};

// An HDF5 identifier closed when it goes out of scope.
class H5Id {
 public:
  H5Id() = default;
  // close_ is the HDF5 close function matching the kind of identifier, such as H5Fclose or
  // H5Dclose.
  H5Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~H5Id() { reset(); }
  H5Id(const H5Id &) = delete;
  H5Id &operator=(const H5Id &) = delete;
  // Closes what it held, then swaps in other's identifier; other is left with -1 and closes
  // nothing.
  H5Id &operator=(H5Id &&other) noexcept {
    reset();
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
    return *this;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  void reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

class Hdf5Source : public Selected {
 public:
  explicit Hdf5Source(std::string path) : path_(std::move(path)) {}

  std::string open(const Selection &s) {
    // Turns off HDF5's automatic error printing, so that failures surface only as the messages
    // below.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = H5Id(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file_.ok()) return "cannot read '" + path_ + "' as HDF5";
    data_ = H5Id(H5Dopen2(file_.get(), "time_data", H5P_DEFAULT), H5Dclose);
    if (!data_.ok()) return "'" + path_ + "' has no dataset time_data";
    space_ = H5Id(H5Dget_space(data_.get()), H5Sclose);
    hsize_t dims[2] = {0, 0};
    // Only a 2-D dataset with at least one frame and between 1 and 65536 channels is accepted.
    if (!space_.ok() || H5Sget_simple_extent_ndims(space_.get()) != 2 ||
        H5Sget_simple_extent_dims(space_.get(), dims, nullptr) != 2 || dims[0] == 0 ||
        dims[1] == 0 || dims[1] > 65536)
      return "'" + path_ + "': time_data is not a non-empty array of frames x channels";
    {
      H5Id attr(H5Aopen(data_.get(), "sample_freq", H5P_DEFAULT), H5Aclose);
      // The attribute is read converted to double and must be finite and positive.
      if (!attr.ok() || H5Aread(attr.get(), H5T_NATIVE_DOUBLE, &rate_) < 0 ||
          !std::isfinite(rate_) || rate_ <= 0)
        return "'" + path_ + "': time_data has no valid sample_freq attribute";
    }
    channels_ = static_cast<int>(dims[1]);
    // start_frame is optional; without it start_frame_ stays -1.
    if (H5Aexists(data_.get(), "start_frame") > 0) {
      H5Id attr(H5Aopen(data_.get(), "start_frame", H5P_DEFAULT), H5Aclose);
      if (!attr.ok() || H5Aread(attr.get(), H5T_NATIVE_INT64, &start_frame_) < 0 ||
          start_frame_ < 0)
        return "'" + path_ + "': time_data has an invalid start_frame attribute";
    }
    // The selection applies to the dataset's first dimension, its frames.
    return select(s, rate_, dims[0], &first_, &count_);
  }

  size_t read(float *out, size_t capacity, std::string *why) override {
    const size_t frames = next_piece(capacity);
    if (frames == 0) return 0;
    // Rows from first_ + done_ onward, across all channels, are selected in the file.
    // H5S_SELECT_SET replaces the previous piece's selection.
    const hsize_t start[2] = {first_ + done_, 0},
                  extent[2] = {frames, static_cast<hsize_t>(channels_)};
    // The memory space is frames by channels, so H5Dread fills out densely, converting the samples
    // to float.
    H5Id memory(H5Screate_simple(2, extent, nullptr), H5Sclose);
    if (!memory.ok() ||
        H5Sselect_hyperslab(space_.get(), H5S_SELECT_SET, start, nullptr, extent, nullptr) < 0 ||
        H5Dread(data_.get(), H5T_NATIVE_FLOAT, memory.get(), space_.get(), H5P_DEFAULT, out) < 0) {
      *why = "cannot read time_data of '" + path_ + "'";
      return 0;
    }
    if (!all_finite(out, frames, path_, why)) return 0;
    done_ += frames;
    return frames;
  }

  int64_t start_frame() const override { return start_frame_; }

 private:
  std::string path_;
  H5Id file_, data_, space_;
  int64_t start_frame_ = -1;
};

// Sets *why to the failure ("" when there is none) and returns the source as a FrameSource only on
// success. On failure the source is destroyed here, closing its file.
template <class Source>
std::unique_ptr<FrameSource> opened(std::unique_ptr<Source> source, const std::string &failure,
                                    std::string *why) {
  *why = failure;
  if (!failure.empty()) return nullptr;
  return source;
}

}  // namespace

bool find_non_finite(const float *samples, size_t frames, int channels, size_t *frame,
                     int *channel) {
  // Exponent bits all set: an infinity or a NaN, whose magnitude bits are the largest of all. The
  // first pass only tells whether there is one, as a maximum the compiler vectorises, so that it
  // costs next to nothing on the common, clean piece.
  const size_t n = frames * static_cast<size_t>(channels);
  constexpr size_t kLanes = 16;  // a fixed width the compiler turns into vector maxima
  uint32_t lanes[kLanes] = {};
  size_t i = 0;
  // Sign bits are masked off so that values compare by magnitude, and 16 values at a time feed
  // separate lane maxima.
  for (; i + kLanes <= n; i += kLanes) {
    uint32_t bits[kLanes];
    std::memcpy(bits, samples + i, sizeof bits);
    for (size_t k = 0; k < kLanes; ++k) lanes[k] = std::max(lanes[k], bits[k] & 0x7fffffffu);
  }
  // The tail shorter than 16 values goes into lane 0.
  for (; i < n; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, samples + i, sizeof bits);
    lanes[0] = std::max(lanes[0], bits & 0x7fffffffu);
  }
  const uint32_t largest = *std::max_element(lanes, lanes + kLanes);
  const bool any = largest >= 0x7f800000u;
  if (!any) return false;
  // Only when a non-finite value exists is it located, by a plain scan. Flat index i is frame i /
  // channels and channel i % channels, so i = 130 with 64 channels is frame 2, channel 2.
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) {
      *frame = i / static_cast<size_t>(channels);
      *channel = static_cast<int>(i % static_cast<size_t>(channels));
      return true;
    }
  }
  return false;
}

void decode_raw(const unsigned char *bytes, size_t frames, float *out) {
  for (size_t i = 0; i < frames * kRawChannels; ++i) {
    const unsigned char *b = bytes + 3 * i;
    // Three bytes form the big-endian 24-bit value, and xor-then-subtract of 0x800000 sign-extends
    // it. So 0xFFFFFF becomes -1 and 0x800000 becomes -8388608. Scaling by 1/8388608 then maps the
    // whole range onto [-1, 1).
    const int32_t v = (b[0] << 16) | (b[1] << 8) | b[2];
    out[i] = static_cast<float>((v ^ 0x800000) - 0x800000) * (1.0f / 8388608.0f);
  }
}

std::unique_ptr<FrameSource> open_raw(FILE *file, uint64_t bytes, const std::string &name,
                                      const Selection &selection, std::string *why) {
  // The RawSource owns file from here on, so the file is closed even when open fails.
  auto source = std::make_unique<RawSource>(file, name);
  const std::string failure = source->open(bytes, selection);
  return opened(std::move(source), failure, why);
}

std::unique_ptr<FrameSource> open_recording(const std::string &path, const Selection &selection,
                                            std::string *why) {
  // The reader is chosen by extension alone; the file's contents are judged only by that reader's
  // open.
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5")) {
    auto source = std::make_unique<Hdf5Source>(path);
    const std::string failure = source->open(selection);
    return opened(std::move(source), failure, why);
  }
  if (ends_with(path, ".wav") || ends_with(path, ".rf64")) {
    auto source = std::make_unique<SoundFileSource>(path);
    const std::string failure = source->open(selection);
    return opened(std::move(source), failure, why);
  }
  // Anything else is read as raw. It must be a regular file, so that st_size is its length in
  // bytes.
  FILE *file = std::fopen(path.c_str(), "rb");
  struct stat st {};
  if (file == nullptr || ::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "cannot read '" + path + "'" + (file ? "" : std::string(": ") + std::strerror(errno));
    if (file != nullptr) std::fclose(file);
    return nullptr;
  }
  return open_raw(file, static_cast<uint64_t>(st.st_size), path, selection, why);
}

}  // namespace zelbeam_cli
