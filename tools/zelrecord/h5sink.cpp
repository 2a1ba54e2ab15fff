#include "h5sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <hdf5.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "levels.h"
#include "zellib.h"

namespace zelrecord {
namespace {

// Sample frames per chunk of `time_data`: 256 KiB, a few per second at either rate.
constexpr hsize_t kChunkFrames = 1024;

// An HDF5 identifier closed by the given call on every path.
template <herr_t (*Close)(hid_t)>
class Id {
 public:
  explicit Id(hid_t id = H5I_INVALID_HID) : id_(id) {}
  Id(Id &&other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  Id &operator=(Id &&other) noexcept {
    reset();
    id_ = std::exchange(other.id_, H5I_INVALID_HID);
    return *this;
  }
  ~Id() { reset(); }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  // Returns the close call's result (0 for nothing open).
  herr_t reset() {
    const hid_t id = std::exchange(id_, H5I_INVALID_HID);
    return id >= 0 ? Close(id) : 0;
  }

 private:
  hid_t id_;
};
using File = Id<H5Fclose>;
using Dataset = Id<H5Dclose>;
using Space = Id<H5Sclose>;
using Plist = Id<H5Pclose>;
using Attribute = Id<H5Aclose>;

// The library prints its error stack on standard error unless told not to, and it keeps that
// setting per thread: every thread that calls it turns the printing off first.
void quiet_library() {
  thread_local const bool quiet = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
  (void)quiet;
}

// The innermost entry of the library's error stack: the one nearest the cause.
herr_t keep_innermost(unsigned n, const H5E_error2_t *entry, void *text) {
  if (n == 0 && entry->desc != nullptr) *static_cast<std::string *>(text) = entry->desc;
  return 0;
}

// The library's error report folded into one line: the system's reason when there is one (a
// full disk shows as ENOSPC), else the library's own.
std::string reason(const std::string &what) {
  if (errno != 0) return what + ": " + std::strerror(errno);
  std::string text;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keep_innermost, &text);
  return text.empty() ? what : what + ": " + text;
}

template <class T>
bool set_attribute(hid_t object, const char *name, hid_t type, T value) {
  Space scalar(H5Screate(H5S_SCALAR));
  if (!scalar.ok()) return false;
  if (H5Aexists(object, name) > 0 && H5Adelete(object, name) < 0) return false;
  Attribute attr(H5Acreate2(object, name, type, scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
  return attr.ok() && H5Awrite(attr.get(), type, &value) >= 0 && attr.reset() >= 0;
}

class H5Sink : public Sink {
 public:
  H5Sink(File file, Dataset data, std::string path)
      : file_(std::move(file)),
        data_(std::move(data)),
        name_("'" + path + "'"),
        path_(std::move(path)) {}

  ~H5Sink() override {
    quiet_library();
    data_.reset();
    if (file_.ok()) {
      file_.reset();
      release_reserve();
    }
  }

  bool write(const unsigned char *data, int64_t frames, std::string *error) override {
    if (frames <= 0) return true;
    quiet_library();
    if (!reserve_room(frames, error)) return false;
    samples_.resize(static_cast<size_t>(frames) * kChannels);
    zelerror err = 0;
    zelarray_decode_samples_float(data, static_cast<int>(frames), samples_.data(), &err);
    errno = 0;
    const hsize_t extent[2] = {written_ + static_cast<hsize_t>(frames), kChannels};
    const hsize_t start[2] = {written_, 0};
    const hsize_t count[2] = {static_cast<hsize_t>(frames), kChannels};
    bool ok = err == 0 && H5Dset_extent(data_.get(), extent) >= 0;
    Space file_space(ok ? H5Dget_space(data_.get()) : H5I_INVALID_HID);
    Space memory_space(H5Screate_simple(2, count, nullptr));
    ok = ok && file_space.ok() && memory_space.ok() &&
         H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >=
             0 &&
         H5Dwrite(data_.get(), H5T_NATIVE_FLOAT, memory_space.get(), file_space.get(), H5P_DEFAULT,
                  samples_.data()) >= 0;
    // Flushed as it goes, so that a full disk or a killed recorder leaves the file readable
    // up to the last whole write.
    ok = ok && H5Fflush(file_.get(), H5F_SCOPE_LOCAL) >= 0;
    if (!ok) {
      *error = reason("writing " + name_);
      failed_ = true;
      roll_back();
      return false;
    }
    written_ += static_cast<hsize_t>(frames);
    return true;
  }

  int64_t frames() const override { return static_cast<int64_t>(held_ ? *held_ : written_); }

  void note_start(double epoch_seconds) override {
    quiet_library();
    set_attribute(data_.get(), "start_time", H5T_NATIVE_DOUBLE, epoch_seconds);
  }

  void note_losses(const Losses &losses) override {
    quiet_library();
    set_attribute(data_.get(), "lost_frames", H5T_NATIVE_INT64, losses.lost);
    set_attribute(data_.get(), "kernel_drops", H5T_NATIVE_INT64, losses.kernel_drops);
    set_attribute(data_.get(), "ring_overflows", H5T_NATIVE_INT64, losses.overflows);
    set_attribute(data_.get(), "overwritten_frames", H5T_NATIVE_INT64, losses.overwritten);
  }

  bool finish(std::string *error) override {
    quiet_library();
    errno = 0;
    const bool data_closed = data_.reset() >= 0;
    const bool ok = file_.reset() >= 0 && data_closed;
    if (!ok) *error = reason("closing " + name_);
    release_reserve();
    if (failed_) held_ = frames_on_disk();
    return ok;
  }

 private:
  // The library fails badly on a full disk: the chunks it has placed past the end of the file
  // stay dirty in its cache, and every later flush and the close fail again. Room for the next
  // write and the metadata it grows is therefore claimed from the file system first (past the
  // file's end, keeping its size), so that a full disk ends the recording before the library
  // sees it, with every frame written before intact.
  bool reserve_room(int64_t frames, std::string *error) {
    constexpr hsize_t kSlack = 1 << 20;  // a chunk, and the index and headers it grows
    constexpr hsize_t kAhead = 4 << 20;  // claimed at once, so that claims are rare
    hsize_t size = 0;
    void *handle = nullptr;
    if (!reserving_ || H5Fget_filesize(file_.get(), &size) < 0 ||
        H5Fget_vfd_handle(file_.get(), H5P_DEFAULT, &handle) < 0 || handle == nullptr)
      return true;
    const hsize_t needed = size + static_cast<hsize_t>(frames) * kChannels * 4 + kSlack;
    if (needed <= reserved_) return true;
    const int fd = *static_cast<int *>(handle);
    for (const hsize_t end : {needed + kAhead, needed}) {
      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(end)) == 0) {
        reserved_ = end;
        return true;
      }
      if (errno != ENOSPC) {  // a file system that cannot reserve: the library is on its own
        reserving_ = false;
        return true;
      }
    }
    *error = "writing " + name_ + ": " + std::strerror(ENOSPC);
    return false;
  }

  // What was claimed past the end of the closed file goes back to the file system. (A killed
  // recorder leaves at most kAhead and kSlack of it.)
  void release_reserve() const {
    if (reserved_ == 0) return;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    // Truncating to its own size frees the blocks past the end (punching a hole there does not,
    // on ext4).
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<hsize_t>(st.st_size) < reserved_) {
      [[maybe_unused]] const int ignored = ::ftruncate(fd, st.st_size);
    }
    if (fd >= 0) ::close(fd);
  }

  // After a failure the file holds what a reader finds in it once closed.
  hsize_t frames_on_disk() const {
    File file(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    Dataset data(file.ok() ? H5Dopen2(file.get(), "time_data", H5P_DEFAULT) : H5I_INVALID_HID);
    Space space(data.ok() ? H5Dget_space(data.get()) : H5I_INVALID_HID);
    hsize_t dims[2] = {0, 0};
    if (space.ok()) H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    return dims[0];
  }

  // A failed write may have grown the dataset over frames that never reached the disk: it
  // shrinks back to the frames written whole, so that no reader takes fill values for samples.
  // Where even that fails, the file holds what its extent says.
  void roll_back() {
    const hsize_t extent[2] = {written_, kChannels};
    if (H5Dset_extent(data_.get(), extent) >= 0 && H5Fflush(file_.get(), H5F_SCOPE_LOCAL) >= 0)
      return;
    Space space(H5Dget_space(data_.get()));
    hsize_t dims[2] = {written_, kChannels};
    if (space.ok()) H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    held_ = dims[0];
  }

  File file_;
  Dataset data_;
  std::string name_;
  std::vector<float> samples_;
  hsize_t written_ = 0;
  std::optional<hsize_t> held_;  // set when the dataset could not be shrunk after a failure
  std::string path_;
  hsize_t reserved_ = 0;  // bytes of the file claimed from the file system
  bool reserving_ = true;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Sink> open_h5_sink(const std::string &path, int rate, int64_t start_frame,
                                   std::string *error) {
  quiet_library();
  const std::string name = "'" + path + "'";
  errno = 0;
  File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!file.ok()) {
    *error = reason("cannot open " + name + " for writing");
    return nullptr;
  }
  const hsize_t dims[2] = {0, kChannels};
  const hsize_t max_dims[2] = {H5S_UNLIMITED, kChannels};
  const hsize_t chunk[2] = {kChunkFrames, kChannels};
  Space space(H5Screate_simple(2, dims, max_dims));
  Plist create(H5Pcreate(H5P_DATASET_CREATE));
  if (!space.ok() || !create.ok() || H5Pset_chunk(create.get(), 2, chunk) < 0) {
    *error = reason("cannot set up " + name);
    return nullptr;
  }
  Dataset data(H5Dcreate2(file.get(), "time_data", H5T_IEEE_F32LE, space.get(), H5P_DEFAULT,
                          create.get(), H5P_DEFAULT));
  // The rate as a float, where readers of this layout look for it.
  if (!data.ok() ||
      !set_attribute(data.get(), "sample_freq", H5T_NATIVE_DOUBLE, static_cast<double>(rate)) ||
      !set_attribute(data.get(), "start_frame", H5T_NATIVE_INT64, start_frame) ||
      H5Fflush(file.get(), H5F_SCOPE_LOCAL) < 0) {
    *error = reason("cannot write " + name);
    return nullptr;
  }
  auto sink = std::make_unique<H5Sink>(std::move(file), std::move(data), path);
  sink->note_losses(Losses{});
  return sink;
}

}  // namespace zelrecord
