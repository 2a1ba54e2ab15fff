/*
 * Checks the file sinks returned by open_sink and the level helpers from levels.h. Each sink test
 * opens a sink for a path, file type and sample rate, hands it packed 24-bit frames through write,
 * and closes it with finish. It then inspects the result with libsndfile, as raw bytes, or by the
 * file's size on disk, and any failing step is expected to explain itself in the error string it
 * was given. SinkTest gives each test a folder in the system temp directory, made in SetUp and
 * removed with its contents in TearDown. The Levels tests cover the text naming the quietest and
 * loudest channels, and a meter that holds per-channel maxima until taken.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "levels.h"
#include "sink.h"

namespace zelrecord {
namespace {

// Two sample frames whose channels run through the corners of the 24-bit range.
std::vector<unsigned char> CornerFrames() {
  // The 24-bit minimum and maximum, -1, 0, 1, plus and minus 256, and a value with three different
  // bytes; channel c of frame f takes values[(c + f) % 8], so frame 1 is frame 0 shifted by one
  // channel.
  const int32_t values[] = {-8388608, 8388607, -1, 0, 1, 256, -256, 0x123456};
  std::vector<unsigned char> bytes(2 * kFrameBytes);
  for (int f = 0; f < 2; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      // Masking to 24 bits keeps the two's-complement pattern of negatives: -1 becomes 0xFFFFFF
      // and -8388608 becomes 0x800000.
      const uint32_t v = static_cast<uint32_t>(values[(c + f) % 8]) & 0xFFFFFF;
      // Each sample takes three bytes at 3 * c within its frame, most significant byte first.
      unsigned char *p = bytes.data() + f * kFrameBytes + 3 * c;
      p[0] = v >> 16;
      p[1] = (v >> 8) & 0xFF;
      p[2] = v & 0xFF;
    }
  }
  return bytes;
}

class SinkTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folders.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("zelrecord_sink." + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(SinkTest, WavHoldsEvery24BitSampleExactly) {
  const auto frames = CornerFrames();
  // Both formats are written to the same path in turn, so the second pass must replace the first
  // file; the frame count of 2 checked below would catch leftovers.
  for (FileType type : {FileType::wav, FileType::rf64}) {
    const std::string path = (dir_ / "t.wav").string();
    std::string error;
    auto sink = open_sink(path, type, 22050, &error);
    ASSERT_TRUE(sink) << error;
    ASSERT_TRUE(sink->write(frames.data(), 2, &error)) << error;
    ASSERT_TRUE(sink->finish(&error)) << error;

    // The zeroed SF_INFO leaves format at 0, as libsndfile needs for reading a file that carries
    // its own header.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    // sf_strerror(nullptr) reports why the last sf_open failed.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 64);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.frames, 2);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK,
              type == FileType::wav ? SF_FORMAT_WAV : SF_FORMAT_RF64);
    std::vector<int> read(2 * 64);
    ASSERT_EQ(sf_readf_int(file, read.data(), 2), 2);
    sf_close(file);
    for (int f = 0; f < 2; ++f) {
      for (int c = 0; c < 64; ++c) {
        // Read as int, libsndfile puts a 24-bit sample in the top three bytes, so the arithmetic
        // shift by 8 gives back the stored value: 0x7FFFFF00 becomes 8388607 and 0xFFFFFF00
        // becomes -1.
        ASSERT_EQ(read[f * 64 + c] >> 8, sample_at(frames.data() + f * kFrameBytes, c))
            << "frame " << f << " channel " << c;
      }
    }
  }
}

TEST_F(SinkTest, RawHoldsTheFramesAsCaptured) {
  const auto frames = CornerFrames();
  const auto path = dir_ / "t.raw";
  std::string error;
  auto sink = open_sink(path.string(), FileType::raw, 44100, &error);
  ASSERT_TRUE(sink) << error;
  ASSERT_TRUE(sink->write(frames.data(), 2, &error));
  // A second write appends frame 0 again, so the file must hold frames 0, 1, 0 in that order.
  ASSERT_TRUE(sink->write(frames.data(), 1, &error));
  ASSERT_TRUE(sink->finish(&error));
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> back((std::istreambuf_iterator<char>(in)), {});
  // Raw output has no header: its size is exactly three frames of bytes.
  ASSERT_EQ(back.size(), 3u * kFrameBytes);
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), back.begin()));
  EXPECT_TRUE(
      std::equal(frames.begin(), frames.begin() + kFrameBytes, back.begin() + 2 * kFrameBytes));
}

TEST_F(SinkTest, FullDiskIsAnErrorNamingTheCause) {
  const auto frames = CornerFrames();
  for (FileType type : {FileType::raw, FileType::wav}) {
    std::string error;
    // On Linux, /dev/full opens but every write to it fails with ENOSPC, so whichever step first
    // writes must carry that reason.
    auto sink = open_sink("/dev/full", type, 44100, &error);
    // libsndfile may already fail to write the header.
    if (!sink) {
      EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
      continue;
    }
    // A sink that did open must refuse its first write and name the same cause.
    EXPECT_FALSE(sink->write(frames.data(), 2, &error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  }
}

TEST_F(SinkTest, UnwritablePathIsRefusedBeforeRecording) {
  std::string error;
  // The missing parent folder makes open_sink fail at once; the message quotes the path and adds
  // the system's text for ENOENT.
  EXPECT_FALSE(open_sink((dir_ / "missing" / "t.wav").string(), FileType::wav, 44100, &error));
  EXPECT_EQ(error, "cannot open '" + (dir_ / "missing" / "t.wav").string() +
                       "' for writing: No such file or directory");
}

// HDF5 files claim disk room ahead of their writes; once closed they keep no more than they hold.
TEST_F(SinkTest, HdfFileGivesBackTheRoomItClaimedAhead) {
  // Every byte is 7; only the amount matters here, 2205 frames per write and 8820 frames in all.
  const std::vector<unsigned char> frames(2205 * kFrameBytes, 7);
  const std::string path = (dir_ / "t.h5").string();
  std::string error;
  auto sink = open_sink(path, FileType::h5, 44100, &error);
  ASSERT_TRUE(sink) << error;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sink->write(frames.data(), 2205, &error)) << error;
  EXPECT_EQ(sink->frames(), 4 * 2205);
  ASSERT_TRUE(sink->finish(&error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte units, so the space allocated may exceed the file's length by at
  // most 64 KiB once finish has run.
  EXPECT_LE(st.st_blocks * 512, st.st_size + 65536);
  // The file must be at least 256 bytes per frame written: 8820 * 256 = 2,257,920 bytes.
  EXPECT_GE(st.st_size, 4 * 2205 * 256);
}

TEST(Levels, QuietestAndLoudestChannelsAreNamed) {
  Peaks peaks{};
  peaks.fill(83886);   // -40 dBFS
  peaks[7] = 8388608;  // full scale
  peaks[41] = 0;       // a dead microphone
  EXPECT_EQ(describe_levels(peaks), "quietest -inf dBFS (ch 41), loudest 0.0 dBFS (ch 7)");
  // 83886 / 8388608 is 0.0099999..., and 20 * log10 of that is -40.0000 dB.
  EXPECT_NEAR(peak_dbfs(83886), -40.0, 0.01);
}

TEST(Levels, PeakMeterKeepsTheLargestUntilTaken) {
  std::vector<unsigned char> frame(kFrameBytes, 0);
  frame[3 * 5] = 0x80;   // channel 5: -8388608
  frame[3 * 9 + 2] = 9;  // channel 9: 9
  Peaks peaks{};
  // add_peaks stores magnitudes, so channel 5's -8388608 is expected back as 8388608.
  add_peaks(frame.data(), 1, &peaks);
  PeakMeter meter;
  meter.add(peaks);
  Peaks smaller{};
  smaller[9] = 3;
  // The smaller 3 for channel 9 must not lower the 9 already held.
  meter.add(smaller);
  const Peaks taken = meter.take();
  EXPECT_EQ(taken[5], 8388608u);
  EXPECT_EQ(taken[9], 9u);
  // take hands over the held peaks and starts again from zero.
  EXPECT_EQ(meter.take()[5], 0u);
}

}  // namespace
}  // namespace zelrecord
