/*
 * Reads a chosen time span of a recording into interleaved float samples, picking one of three
 * sources by file-name suffix: HDF5, formats read through libsndfile, or headerless raw 24-bit
 * frames. RecordingReader::open chooses the source, and the source's open works out the frame
 * range with select, moves to its first frame and fills a Shape. RecordingReader::read then pulls
 * frames through that source while counting down the frames left. read_recording sizes a Recording
 * from the shape and reads the whole selection in one call. Every step reports failure as a
 * one-line string, where "" means success.
 */
#include "recording.h"

#include <hdf5.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace zelbeam_cli {
namespace {

// Each raw frame holds 64 channels of 3 bytes each, which makes 192 bytes per frame.
constexpr int kRawChannels = 64;
constexpr size_t kRawFrameBytes = 3 * kRawChannels;
// Frames read from a file at a time when the whole selection is wanted.
constexpr size_t kPieceFrames = 4096;

// The text is lowercased but the suffix is compared as given, so suffixes must be passed in
// lowercase; "A.WAV" matches ".wav".
bool ends_with(const std::string &text, const char *suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
      return false;
  return true;
}

// Frames [first, first + count) of `total` at `rate`, or the reason there are none.
std::string select(const Selection &s, double rate, size_t total, size_t *first, size_t *count) {
  // The start frame is rounded: 1.5 s at 44100 Hz gives frame 66150. A start at or past the last
  // frame is an error, so the selection is never empty.
  const double start = std::round(s.start_s * rate);
  if (start >= static_cast<double>(total)) {
    char why[160];
    std::snprintf(why, sizeof why, "--start %g s is past the end of the recording (%.3f s)",
                  s.start_s, static_cast<double>(total) / rate);
    return why;
  }
  *first = static_cast<size_t>(start);
  *count = total - *first;
  // A positive duration keeps at least one frame and is cut to what remains: 0.00001 s at 44100 Hz
  // rounds to 0, then becomes 1.
  if (s.duration_s > 0)
    *count = std::min(*count, static_cast<size_t>(std::max(1.0, std::round(s.duration_s * rate))));
  return "";
}

// Room for the samples, or the reason there is none.
std::string make_room(Recording *r, size_t frames, int channels) {
  try {
    r->samples.assign(frames * static_cast<size_t>(channels), 0.0f);
  } catch (const std::bad_alloc &) {
    return "the selection is too long to hold in memory: choose a part with --start and "
           "--duration";
  }
  r->frames = frames;
  r->channels = channels;
  return "";
}

class RawSource : public RecordingReader::Source {
 public:
  std::string open(const std::string &path, const Selection &s, RecordingReader::Shape *shape) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    // Regular files only, since the frame count comes from the file size. errno is appended only
    // when fopen itself failed.
    if (!file_ || ::fstat(fileno(file_.get()), &st) != 0 || !S_ISREG(st.st_mode))
      return "cannot read '" + path + "'" + (file_ ? "" : std::string(": ") + std::strerror(errno));
    const auto bytes = static_cast<size_t>(st.st_size);
    // An empty file, or one that does not end on a 192-byte frame boundary, is rejected.
    if (bytes == 0 || bytes % kRawFrameBytes != 0)
      return "'" + path + "' is not a raw recording: its size is not a whole number of " +
             std::to_string(kRawFrameBytes) + "-byte sample frames";
    size_t first = 0;
    // The raw file carries no rate, so the selection's raw_rate decides which frames the seconds
    // map to.
    if (std::string why = select(s, s.raw_rate, bytes / kRawFrameBytes, &first, &shape->frames);
        !why.empty())
      return why;
    shape->rate = s.raw_rate;
    shape->channels = kRawChannels;
    if (::fseeko(file_.get(), static_cast<off_t>(first * kRawFrameBytes), SEEK_SET) != 0)
      return "cannot read '" + path + "': " + std::strerror(errno);
    // One piece of bytes is reused for every read, so memory does not grow with frames.
    bytes_.resize(kPieceFrames * kRawFrameBytes);
    return "";
  }

  std::string read(size_t frames, float *out) override {
    for (size_t done = 0; done < frames;) {
      const size_t n = std::min(kPieceFrames, frames - done);
      // A short read, meaning fewer whole frames than asked, is an error.
      if (std::fread(bytes_.data(), kRawFrameBytes, n, file_.get()) != n)
        return "cannot read '" + path_ + "': the file ended early";
      float *dest = out + done * kRawChannels;
      for (size_t i = 0; i < n * kRawChannels; ++i) {
        const uint8_t *b = &bytes_[3 * i];
        // Assembles a big-endian 24-bit value.
        const int32_t v = (b[0] << 16) | (b[1] << 8) | b[2];
        // The XOR and subtraction sign-extend 24 bits: bytes FF FF FF give 0xFFFFFF, then
        // 0x7FFFFF, then -1. Dividing by 2^23 maps 0x800000 to -1.0 and 0x7FFFFF to just under 1.
        dest[i] = static_cast<float>((v ^ 0x800000) - 0x800000) * (1.0f / 8388608.0f);
      }
      done += n;
    }
    return "";
  }

 private:
  std::string path_;
  std::unique_ptr<FILE, decltype(&std::fclose)> file_{nullptr, std::fclose};
  std::vector<uint8_t> bytes_;
};

class SoundFileSource : public RecordingReader::Source {
 public:
  std::string open(const std::string &path, const Selection &s, RecordingReader::Shape *shape) {
    path_ = path;
    SF_INFO info{};
    file_.reset(sf_open(path.c_str(), SFM_READ, &info));
    // libsndfile reports the error of the last failed open when passed a null handle.
    if (!file_) return "cannot read '" + path + "': " + sf_strerror(nullptr);
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
      return "'" + path + "' holds no samples";
    size_t first = 0;
    if (std::string why =
            select(s, info.samplerate, static_cast<size_t>(info.frames), &first, &shape->frames);
        !why.empty())
      return why;
    shape->rate = info.samplerate;
    shape->channels = info.channels;
    if (sf_seek(file_.get(), static_cast<sf_count_t>(first), SEEK_SET) < 0)
      return "cannot read '" + path + "': " + sf_strerror(file_.get());
    return "";
  }

  std::string read(size_t frames, float *out) override {
    // Reading fewer frames than asked counts as an error.
    if (sf_readf_float(file_.get(), out, static_cast<sf_count_t>(frames)) !=
        static_cast<sf_count_t>(frames))
      return "cannot read '" + path_ + "': " + sf_strerror(file_.get());
    return "";
  }

 private:
  std::string path_;
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file_{nullptr, sf_close};
};

// An HDF5 identifier closed when it goes out of scope.
class H5Id {
 public:
  H5Id() = default;
  // Owns an id together with the function that closes it. -1 means none.
  H5Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~H5Id() {
    if (id_ >= 0) close_(id_);
  }
  H5Id(const H5Id &) = delete;
  H5Id &operator=(const H5Id &) = delete;
  // Swapping hands the old id to the temporary being moved from, which closes it when it dies.
  H5Id &operator=(H5Id &&other) noexcept {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
    return *this;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

class Hdf5Source : public RecordingReader::Source {
 public:
  std::string open(const std::string &path, const Selection &s, RecordingReader::Shape *shape) {
    path_ = path;
    // Turns off HDF5's automatic error printing for the process, so failures appear only as the
    // returned reasons.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = H5Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file_.ok()) return "cannot read '" + path + "' as HDF5";
    data_ = H5Id(H5Dopen2(file_.get(), "time_data", H5P_DEFAULT), H5Dclose);
    if (!data_.ok()) return "'" + path + "' has no dataset time_data";
    space_ = H5Id(H5Dget_space(data_.get()), H5Sclose);
    hsize_t dims[2] = {0, 0};
    // Needs a 2-D frames x channels array. Capping channels at 65536 keeps the int cast below in
    // range.
    if (!space_.ok() || H5Sget_simple_extent_ndims(space_.get()) != 2 ||
        H5Sget_simple_extent_dims(space_.get(), dims, nullptr) != 2 || dims[0] == 0 ||
        dims[1] == 0 || dims[1] > 65536)
      return "'" + path + "': time_data is not a non-empty array of frames x channels";
    double rate = 0;
    {
      // The block closes the attribute before open returns.
      H5Id attr(H5Aopen(data_.get(), "sample_freq", H5P_DEFAULT), H5Aclose);
      if (!attr.ok() || H5Aread(attr.get(), H5T_NATIVE_DOUBLE, &rate) < 0 || !std::isfinite(rate) ||
          rate <= 0)
        return "'" + path + "': time_data has no valid sample_freq attribute";
    }
    // next_ starts at the first selected frame and advances with each read.
    if (std::string why = select(s, rate, dims[0], &next_, &shape->frames); !why.empty())
      return why;
    shape->rate = rate;
    shape->channels = static_cast<int>(dims[1]);
    channels_ = dims[1];
    return "";
  }

  std::string read(size_t frames, float *out) override {
    // Selects the next rows across all channels. The memory space has the same shape, so out
    // receives contiguous frames x channels floats, converted by H5Dread.
    const hsize_t start[2] = {next_, 0}, extent[2] = {frames, channels_};
    H5Id memory(H5Screate_simple(2, extent, nullptr), H5Sclose);
    if (H5Sselect_hyperslab(space_.get(), H5S_SELECT_SET, start, nullptr, extent, nullptr) < 0 ||
        H5Dread(data_.get(), H5T_NATIVE_FLOAT, memory.get(), space_.get(), H5P_DEFAULT, out) < 0)
      return "cannot read time_data of '" + path_ + "'";
    next_ += frames;
    return "";
  }

 private:
  std::string path_;
  H5Id file_, data_, space_;
  size_t next_ = 0;
  hsize_t channels_ = 0;
};

// The source is stored only if its open succeeds; otherwise it is destroyed and out stays
// unchanged.
template <class S>
std::string open_source(const std::string &path, const Selection &selection,
                        RecordingReader::Shape *shape,
                        std::unique_ptr<RecordingReader::Source> *out) {
  auto source = std::make_unique<S>();
  if (std::string why = source->open(path, selection, shape); !why.empty()) return why;
  *out = std::move(source);
  return "";
}

}  // namespace

std::string RecordingReader::open(const std::string &path, const Selection &selection) {
  // Clears any previous recording. If open fails, left_ stays 0, so read returns no frames without
  // touching the null source.
  source_.reset();
  shape_ = Shape{};
  left_ = 0;
  std::string why;
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5"))
    why = open_source<Hdf5Source>(path, selection, &shape_, &source_);
  else if (ends_with(path, ".wav") || ends_with(path, ".rf64"))
    why = open_source<SoundFileSource>(path, selection, &shape_, &source_);
  else
    why = open_source<RawSource>(path, selection, &shape_, &source_);
  if (why.empty()) left_ = shape_.frames;
  return why;
}

std::string RecordingReader::read(size_t max_frames, float *out, size_t *got) {
  *got = 0;
  // Caps the request at what remains. At zero it returns "" with *got 0 and does not call the
  // source.
  const size_t frames = std::min(max_frames, left_);
  if (frames == 0) return "";
  if (std::string why = source_->read(frames, out); !why.empty()) return why;
  // Frames are counted as used only after a successful read.
  left_ -= frames;
  *got = frames;
  return "";
}

std::string read_recording(const std::string &path, const Selection &selection, Recording *out) {
  RecordingReader reader;
  if (std::string why = reader.open(path, selection); !why.empty()) return why;
  if (std::string why = make_room(out, reader.frames(), reader.channels()); !why.empty())
    return why;
  out->rate = reader.rate();
  size_t got = 0;
  // The whole selection is read in one call, so memory grows with the selection; RawSource still
  // reads the file in pieces internally.
  return reader.read(reader.frames(), out->samples.data(), &got);
}

}  // namespace zelbeam_cli
