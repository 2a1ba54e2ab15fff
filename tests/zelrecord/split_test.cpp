// Recordings split into numbered files, written and read back through the real formats.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../support/temp_dir.h"
#include "levels.h"
#include "space.h"
#include "split.h"

namespace zelrecord {
namespace {

// Frames whose every sample tells its frame and channel apart, across the whole 24-bit range.
std::vector<unsigned char> NumberedFrames(int64_t frames) {
  std::vector<unsigned char> bytes(static_cast<size_t>(frames) * kFrameBytes);
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      // The multiplier is odd, so multiplying modulo 2^24 is one-to-one: sample indices below 2^24
      // give distinct 24-bit values, and a frame or channel out of place shows as a wrong value.
      const uint32_t v = static_cast<uint32_t>((f * 64 + c) * 2654435761u) & 0xFFFFFF;
      unsigned char *p = bytes.data() + f * kFrameBytes + 3 * c;
      p[0] = v >> 16;
      p[1] = (v >> 8) & 0xFF;
      p[2] = v & 0xFF;
    }
  }
  return bytes;
}

std::vector<int32_t> SamplesOf(const std::vector<unsigned char> &frames) {
  std::vector<int32_t> samples;
  // One sample for every three bytes.
  samples.reserve(frames.size() / 3);
  // Integer division drops any trailing partial frame.
  for (size_t f = 0; f < frames.size() / kFrameBytes; ++f)
    for (int c = 0; c < kChannels; ++c) samples.push_back(sample_at(&frames[f * kFrameBytes], c));
  return samples;
}

std::vector<int32_t> ReadRaw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return SamplesOf(std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), {}));
}

std::vector<int32_t> ReadPcm(const std::string &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  // A file that will not open reads as no samples, which the callers' size checks then catch.
  if (file == nullptr) return {};
  std::vector<int32_t> samples(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_int(file, samples.data(), info.frames);
  sf_close(file);
  // The shift undoes libsndfile's placing of 24-bit samples in the top of an int, giving the same
  // values sample_at returns.
  for (int32_t &s : samples) s >>= 8;
  return samples;
}

int64_t H5Attribute(hid_t data, const char *name) {
  // The value stays -1 when the attribute cannot be opened.
  int64_t value = -1;
  const hid_t attr = H5Aopen(data, name, H5P_DEFAULT);
  if (attr >= 0) H5Aread(attr, H5T_NATIVE_INT64, &value);
  if (attr >= 0) H5Aclose(attr);
  return value;
}

double H5Time(const std::string &path) {
  // The value stays -1 unless H5Aread fills it.
  double value = -1;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t data = H5Dopen2(file, "time_data", H5P_DEFAULT);
  const hid_t attr = H5Aopen(data, "start_time", H5P_DEFAULT);
  H5Aread(attr, H5T_NATIVE_DOUBLE, &value);
  H5Aclose(attr);
  H5Dclose(data);
  H5Fclose(file);
  return value;
}

// The samples, and the attributes start_frame and lost_frames.
std::vector<int32_t> ReadH5(const std::string &path, int64_t *start_frame, int64_t *lost) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return {};
  const hid_t data = H5Dopen2(file, "time_data", H5P_DEFAULT);
  const hid_t space = H5Dget_space(data);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  // The values are read in the dataset's row order, which must be frame after frame for the joined
  // comparison against SamplesOf to match.
  std::vector<float> values(dims[0] * dims[1]);
  if (!values.empty())
    H5Dread(data, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  *start_frame = H5Attribute(data, "start_frame");
  *lost = H5Attribute(data, "lost_frames");
  H5Sclose(space);
  H5Dclose(data);
  H5Fclose(file);
  std::vector<int32_t> samples;
  samples.reserve(values.size());
  // Floats are scaled back by 2^23 and rounded to undo float error: -1.0 gives -8388608 and 0.5
  // gives 4194304.
  for (float v : values) samples.push_back(static_cast<int32_t>(std::lround(v * 8388608.0)));
  return samples;
}

std::vector<int32_t> ReadAny(const std::string &path, FileType type) {
  // The HDF5 attributes are read into these and then ignored.
  int64_t start = 0, lost = 0;
  if (type == FileType::raw) return ReadRaw(path);
  if (type == FileType::h5) return ReadH5(path, &start, &lost);
  return ReadPcm(path);
}

size_t FilesIn(const std::filesystem::path &dir) {
  // Every entry counts, so a stray file left by the sink would make this exceed the files the sink
  // lists.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(Split, NumberedNamesGoBeforeTheExtension) {
  // Numbers are padded to four digits but never cut (12345 stays whole); a dot inside a folder
  // name, or the leading dot of a hidden name, does not start an extension.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"take.wav", 1, "take-0001.wav"},        {"take", 2, "take-0002"},
      {"dir.d/take", 3, "dir.d/take-0003"},    {"a/b.c.h5", 12, "a/b.c-0012.h5"},
      {".hidden", 1, ".hidden-0001"},          {"/x/.hidden.raw", 1, "/x/.hidden-0001.raw"},
      {"take.rf64", 12345, "take-12345.rf64"},
  };
  for (const auto &[output, number, name] : cases) EXPECT_EQ(numbered_name(output, number), name);
}

// Every file limit around a datagram's five frames, in pieces of a datagram and of an odd size
// that straddles the limits: the files joined are the recording, frame for frame, and no file is
// left that the recording did not need.
TEST(Split, FilesJoinedAreTheRecordingInEveryFormat) {
  constexpr int64_t kFrames = 53;
  const std::vector<unsigned char> frames = NumberedFrames(kFrames);
  const std::vector<int32_t> expected = SamplesOf(frames);
  for (FileType type : {FileType::raw, FileType::wav, FileType::rf64, FileType::h5}) {
    for (int64_t limit : {5, 6, 9, 10, 11, 14, 15, 53, 60}) {
      for (int64_t piece : {5, 13}) {
        SCOPED_TRACE(std::string(type_name(type)) + " limit " + std::to_string(limit) + " piece " +
                     std::to_string(piece));
        zeltest::TempDir dir;
        const std::string output = (dir / (std::string("t.") + type_name(type))).string();
        // A known length spares opening a file too many; an unknown one removes it at the end.
        SplitSink sink({output, type, 44100, limit, piece == 5 ? kFrames : 0}, nullptr);
        std::string error;
        ASSERT_TRUE(sink.open(&error)) << error;
        // The last piece is cut short: with piece 13 the writes hold 13, 13, 13, 13 and 1 frames.
        for (int64_t done = 0; done < kFrames; done += piece) {
          ASSERT_TRUE(
              sink.write(&frames[done * kFrameBytes], std::min(piece, kFrames - done), &error))
              << error;
        }
        ASSERT_TRUE(sink.finish(&error)) << error;
        EXPECT_EQ(sink.frames(), kFrames);

        // Rounding up: limit 10 gives (53 + 9) / 10 = 6 files, the last holding 3 frames, and
        // limit 60 gives a single file.
        const size_t count = static_cast<size_t>((kFrames + limit - 1) / limit);
        ASSERT_EQ(sink.files().size(), count);
        EXPECT_EQ(FilesIn(dir.path()), count);
        std::vector<int32_t> joined;
        for (size_t i = 0; i < count; ++i) {
          const SplitFile &file = sink.files()[i];
          EXPECT_EQ(file.path, numbered_name(output, static_cast<int>(i) + 1));
          // Every file but the last is full, so file i starts at i * limit.
          EXPECT_EQ(file.start_frame, static_cast<int64_t>(i) * limit);
          EXPECT_EQ(file.frames, std::min(limit, kFrames - file.start_frame));
          const std::vector<int32_t> samples = ReadAny(file.path, type);
          EXPECT_EQ(static_cast<int64_t>(samples.size()), file.frames * kChannels);
          joined.insert(joined.end(), samples.begin(), samples.end());
          if (type == FileType::h5) {
            int64_t start = -1, lost = -1;
            // The file is read a second time only for its attributes, and start_frame must agree
            // with the sink's own account.
            ReadH5(file.path, &start, &lost);
            EXPECT_EQ(start, file.start_frame);
          }
        }
        EXPECT_EQ(joined, expected);
      }
    }
  }
}

// Each HDF5 file keeps the losses counted while it was open, and the time of its own first frame.
TEST(Split, HdfFilesKeepTheirOwnStartTimeAndLosses) {
  zeltest::TempDir dir;
  const std::vector<unsigned char> frames = NumberedFrames(12);
  int64_t lost_so_far = 0;
  // The callback reports the losses counted so far, changed between writes below to mimic losses
  // arriving during recording.
  SplitSink sink({(dir / "t.h5").string(), FileType::h5, 44100, 5, 0}, [&] {
    return Losses{lost_so_far, 0, 0, 0};
  });
  std::string error;
  ASSERT_TRUE(sink.open(&error)) << error;
  // The time given for the first frame, from which each file's start_time is derived.
  sink.note_start(1000.0);
  lost_so_far = 3;
  // Seven frames with a limit of 5: file 1 closes at frame 5 while the count is 3, and file 2
  // opens holding 2 frames.
  ASSERT_TRUE(sink.write(frames.data(), 7, &error)) << error;
  lost_so_far = 4;
  ASSERT_TRUE(sink.write(&frames[7 * kFrameBytes], 5, &error)) << error;
  // The final count comes through note_losses rather than the callback and must reach the last
  // file.
  sink.note_losses(Losses{9, 0, 0, 0});
  ASSERT_TRUE(sink.finish(&error)) << error;
  ASSERT_EQ(sink.files().size(), 3u);
  // Each file keeps the rise in the count while it was open: 3, then 4 - 3 = 1 for file 2 closed
  // at frame 10, then 9 - 4 = 5 for file 3.
  const std::vector<int64_t> losses = {3, 1, 5};
  for (size_t i = 0; i < 3; ++i) {
    int64_t start = -1, lost = -1;
    ReadH5(sink.files()[i].path, &start, &lost);
    EXPECT_EQ(lost, losses[i]) << i;
    // File 2 starts at frame 5, so its start_time must be 1000 + 5 / 44100 s.
    EXPECT_DOUBLE_EQ(H5Time(sink.files()[i].path), 1000.0 + static_cast<double>(start) / 44100);
  }
}

TEST(Split, FolderThatCannotTakeTheNamesIsRefused) {
  zeltest::TempDir dir;
  // An existing folder with a short name gives no complaint, shown by the empty string.
  EXPECT_EQ(check_split_folder((dir / "take.wav").string()), "");
  const std::string missing = (dir / "missing" / "take.wav").string();
  EXPECT_EQ(check_split_folder(missing), "cannot record to '" + missing + "': '" +
                                             (dir / "missing").string() + "' is not a folder");
  // 252 letters plus ".wav" make a 256-byte name, over the 255-byte limit before any number is
  // added.
  const std::string long_name = (dir / (std::string(252, 'a') + ".wav")).string();
  EXPECT_NE(check_split_folder(long_name).find("takes names of at most 255 bytes"),
            std::string::npos);
}

TEST(Space, ShortfallIsToldAsRecordingTime) {
  struct Case {
    int64_t free;
    int frame_bytes;
    int64_t frames;
    std::string text;
  };
  // Free space of -1 gives no text, and so does an exact fit. With 8 MiB free and 192 bytes per
  // frame, 8388608 / 192 = 43690 frames, which is 0.99 s and shows as 00:00:01.0. With 256 bytes
  // per frame it is 32768 frames, 0.74 s, shown as 00:00:00.7.
  const std::vector<Case> cases = {
      {-1, 192, 441000, ""},
      {192 * 441000, 192, 441000, ""},
      {8 * 1048576, 192, 441000 * 60,
       "in 'd', 8.0 MB free holds only 00:00:01.0 of this recording"},
      {8 * 1048576, 256, 441000, "in 'd', 8.0 MB free holds only 00:00:00.7 of this recording"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(shortfall_text(c.free, "d", c.frame_bytes, 44100, c.frames), c.text);
}

// A write that the file system refuses (here a file size limit, as a full disk would) leaves a
// file that holds exactly the frames the sink says it holds, and closes valid.
TEST(Sink, FailedWriteLeavesTheFileHoldingWhatItReports) {
  for (FileType type : {FileType::raw, FileType::wav, FileType::rf64}) {
    for (rlim_t limit : {100'000, 100'100, 1'000'000}) {
      SCOPED_TRACE(std::string(type_name(type)) + " limit " + std::to_string(limit));
      zeltest::TempDir dir;
      const std::string path = (dir / "t").string();
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      // The size limit is set in a child process so that it never binds the test runner; results
      // come back through the pipe.
      const pid_t child = fork();
      if (child == 0) {
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG ("File too large")
        // instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit size{limit, limit};
        setrlimit(RLIMIT_FSIZE, &size);
        std::string error;
        auto sink = open_sink(path, type, 44100, &error);
        const std::vector<unsigned char> frames = NumberedFrames(2205);
        bool failed = false;
        // Up to ten writes of the same 2205 frames, stopping at the first that fails.
        for (int i = 0; i < 10 && sink && !failed; ++i)
          failed = !sink->write(frames.data(), 2205, &error);
        // -1 marks a sink that never opened.
        const int64_t held = sink ? sink->frames() : -1;
        const bool closed = sink && sink->finish(&error);
        const int64_t result[2] = {
            held, failed && closed && error.find("File too large") != std::string::npos};
        [[maybe_unused]] ssize_t n = write(report[1], result, sizeof result);
        // _exit leaves the child without running the test framework's teardown or static
        // destructors.
        _exit(0);
      }
      close(report[1]);
      // -2 stays only if the child sent nothing, which the size check on read catches.
      int64_t result[2] = {-2, 0};
      ASSERT_EQ(read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
      close(report[0]);
      waitpid(child, nullptr, 0);
      EXPECT_EQ(result[1], 1) << "the write fails with the system's reason, the file closes";
      const std::vector<int32_t> samples = ReadAny(path, type);
      EXPECT_EQ(static_cast<int64_t>(samples.size()), result[0] * kChannels);
      const std::vector<int32_t> written = SamplesOf(NumberedFrames(2205));
      // Every write repeats the same block, so sample i must equal the written sample at i modulo
      // the block's length.
      for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], written[i % written.size()]) << "sample " << i;
      // Zero frames would pass the loop above trivially; at least some frames must have been kept.
      EXPECT_GT(result[0], 0);
    }
  }
}

}  // namespace
}  // namespace zelrecord
