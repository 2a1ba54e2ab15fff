// Several recordings read as one, and the refusal of samples that are not numbers: files written
// small in a scratch folder, read back piece by piece.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "joined.h"
#include "reader.h"
#include "temp_dir.h"

namespace {

using zelbeam_cli::Joined;
using zelbeam_cli::Selection;

// Raw frames whose samples all differ, starting at frame `first` of a longer recording.
std::string raw_frames(size_t first, size_t frames) {
  std::string bytes(frames * 192, '\0');
  for (size_t s = 0; s < frames * 64; ++s) {
    const uint32_t v = static_cast<uint32_t>((first * 64 + s) * 101) & 0xFFFFFF;
    bytes[3 * s] = static_cast<char>(v >> 16);
    bytes[3 * s + 1] = static_cast<char>(v >> 8);
    bytes[3 * s + 2] = static_cast<char>(v);
  }
  return bytes;
}

std::vector<float> decoded(const std::string &bytes) {
  std::vector<float> out(bytes.size() / 3);
  zelbeam_cli::decode_raw(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size() / 192,
                          out.data());
  return out;
}

// An HDF5 recording of `frames` x `channels` zeros at 1000 Hz, with start_frame when not
// negative.
void write_h5(const std::string &path, size_t frames, int channels, int64_t start_frame) {
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[2] = {frames, static_cast<hsize_t>(channels)};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t data =
      H5Dcreate2(file, "time_data", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const std::vector<float> zeros(frames * channels);
  H5Dwrite(data, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const double rate = 1000;
  hid_t attr = H5Acreate2(data, "sample_freq", H5T_IEEE_F64LE, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attr, H5T_NATIVE_DOUBLE, &rate);
  H5Aclose(attr);
  if (start_frame >= 0) {
    attr = H5Acreate2(data, "start_frame", H5T_STD_I64LE, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attr, H5T_NATIVE_INT64, &start_frame);
    H5Aclose(attr);
  }
  H5Sclose(scalar);
  H5Dclose(data);
  H5Sclose(space);
  H5Fclose(file);
}

TEST(NonFinite, FirstSampleThatIsNoNumberIsFound) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t at;  // where the sample goes, in a 10 x 3 piece
    float value;
    bool found;
  };
  const Case cases[] = {
      {7, std::nanf(""), true},
      {0, inf, true},
      {29, -inf, true},
      {4, std::numeric_limits<float>::max(), false},
      {4, std::numeric_limits<float>::denorm_min(), false},
      {4, -0.0f, false},
  };
  for (const Case &c : cases) {
    std::vector<float> piece(30, 0.25f);
    piece[c.at] = c.value;
    size_t frame = 99;
    int channel = 99;
    EXPECT_EQ(zelbeam_cli::find_non_finite(piece.data(), 10, 3, &frame, &channel), c.found)
        << c.value;
    if (c.found) {
      EXPECT_EQ(frame, c.at / 3);
      EXPECT_EQ(channel, static_cast<int>(c.at % 3));
    }
  }
}

// Files of 7, 13 and 5 frames; selections that start and end inside files, read in pieces
// smaller than a file and larger than all of them: the frames of the whole, in order.
TEST(Joined, SelectionRunsAcrossTheFilesAsInTheWhole) {
  zeltest::TempDir dir;
  const std::vector<size_t> sizes = {7, 13, 5};
  std::vector<std::string> paths;
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back((dir / ("p" + std::to_string(i))).string());
    std::ofstream(paths.back(), std::ios::binary) << raw_frames(at, sizes[i]);
    at += sizes[i];
  }
  const std::vector<float> whole = decoded(raw_frames(0, at));
  struct Case {
    double start_s, duration_s;
    size_t first, count;
  };
  for (const Case &c : {Case{0, 0, 0, 25}, Case{0.005, 0.015, 5, 15}, Case{0.020, 0, 20, 5},
                        Case{0.007, 0.013, 7, 13}}) {
    for (size_t capacity : {3, 64}) {
      Selection s;
      s.start_s = c.start_s;
      s.duration_s = c.duration_s;
      s.raw_rate = 1000;
      Joined joined;
      ASSERT_EQ(zelbeam_cli::join_recordings(paths, s, false, &joined), "");
      EXPECT_EQ(joined.frames, c.count);
      ASSERT_EQ(joined.runs.size(), 1u);
      auto source = zelbeam_cli::open_run(joined, 0, 1000);
      EXPECT_EQ(source->frames(), c.count);
      std::vector<float> got, piece(capacity * 64);
      std::string why;
      for (size_t n; (n = source->read(piece.data(), capacity, &why)) > 0;)
        got.insert(got.end(), piece.begin(), piece.begin() + n * 64);
      EXPECT_EQ(why, "");
      EXPECT_EQ(got, std::vector<float>(whole.begin() + c.first * 64,
                                        whole.begin() + (c.first + c.count) * 64))
          << c.start_s << " " << capacity;
    }
  }
}

// start_frame tells where each HDF5 file sat in the recording: a gap splits the runs and is
// counted, an overlap and a change of channels are refused with both files named.
TEST(Joined, SeamsAreCheckedByTheFilesStartFrames) {
  zeltest::TempDir dir;
  const std::string a = (dir / "a.h5").string(), b = (dir / "b.h5").string(),
                    c = (dir / "c.h5").string(), d = (dir / "d.h5").string(),
                    e = (dir / "e.h5").string();
  write_h5(a, 10, 4, 0);
  write_h5(b, 10, 4, 12);  // two frames missing before it
  write_h5(c, 5, 4, 22);
  write_h5(d, 5, 4, 20);  // overlaps b
  write_h5(e, 5, 3, -1);
  Selection whole;
  Joined joined;
  ASSERT_EQ(zelbeam_cli::join_recordings({a, b, c}, whole, true, &joined), "");
  EXPECT_EQ(joined.gaps, 1);
  EXPECT_EQ(joined.gap_frames, 2u);
  EXPECT_EQ(joined.frames, 25u);
  ASSERT_EQ(joined.runs.size(), 2u);
  EXPECT_EQ(joined.runs[0].size(), 1u);
  EXPECT_EQ(joined.runs[1].size(), 2u);
  // A selection past the gap is one run.
  Selection late;
  late.first_frame = -1;
  late.start_s = 0.012;
  ASSERT_EQ(zelbeam_cli::join_recordings({a, b, c}, late, true, &joined), "");
  ASSERT_EQ(joined.runs.size(), 1u);
  EXPECT_EQ(joined.runs[0].front().path, b);
  EXPECT_EQ(joined.runs[0].front().first, 2u);

  EXPECT_NE(zelbeam_cli::join_recordings({a, b}, whole, false, &joined).find("a gap of 2 frames"),
            std::string::npos);
  EXPECT_EQ(zelbeam_cli::join_recordings({a, b, d}, whole, true, &joined),
            "'" + d + "' starts at frame 20 of the recording, before '" + b +
                "' ends at frame 22: the files overlap");
  EXPECT_EQ(zelbeam_cli::join_recordings({c, e}, whole, false, &joined),
            "'" + e + "' has 3 channels, '" + c +
                "' 4: the files of one recording share their "
                "channels");
}

}  // namespace
