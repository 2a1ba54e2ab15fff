// The cross-spectral matrix: pushed in pieces, split and merged, saved and loaded, refused when it
// does not fit, and several bands from one.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelbeam.h"

namespace {

// Directory of the test data files, given by the build as ZELBEAM_TEST_DATA; geometry() reads
// array_64.xml from it.
const std::string data = ZELBEAM_TEST_DATA;
// Must equal the number of positions in array_64.xml, since every push and map passes it as the
// channel count and the library refuses a mismatch with ZELBEAM_ECHANNELS.
constexpr int channels = 64;
// A short signal whose last block leaves a ragged tail, so that K is not the block count.
constexpr size_t frames = 2100;
// The fields are x_min, x_max, y_min, y_max, z and increment, going by how the grid cases in
// input_test.cpp use them: 0.4 / 0.04 + 1 gives 11 points per axis, so 121 points on the plane z =
// -0.3.
const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.04};

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;
using Csm = std::unique_ptr<zelbeam_csm_t, decltype(&zelbeam_csm_free)>;

// No status pointer is passed, so a failed read only shows up as a null handle handed to
// make_beam.
Geometry geometry() {
  return Geometry(zelbeam_geometry_read((data + "/array_64.xml").c_str(), nullptr),
                  &zelbeam_geometry_free);
}

// Noise from two points' worth of channels: enough structure for a map with a clear peak.
const std::vector<float> &signal() {
  // The lambda runs once, on the first call, so every test and every CSM in this file sees exactly
  // the same samples.
  static const std::vector<float> samples = [] {
    // Interleaved frame by frame: the sample of frame f on channel c sits at f * channels + c,
    // which is why push offsets its pointer by from * channels.
    std::vector<float> s(frames * channels);
    // The fixed seed makes the signal, and so every expected map, the same on each run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (size_t f = 0; f < frames; ++f) {
      // Each frame draws one shared value and adds it to every channel, scaled by 1, 2 or 3
      // according to c % 3, on top of each channel's own noise, so the channels are correlated.
      const float common = noise(random);
      for (int c = 0; c < channels; ++c) s[f * channels + c] = common * (1 + c % 3) + noise(random);
    }
    return s;
  }();
  return samples;
}

// The overlap is in percent: the hop is block * (100 - overlap) / 100, so the defaults give
// 256-frame blocks every 128 frames.
Beam make_beam(const zelbeam_geometry_t *g, int block = 256, int overlap = 50) {
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.block = block;
  settings.overlap = overlap;
  // The status starts at -1, so a call that never writes it fails the check instead of passing on
  // a stale ZELBEAM_OK.
  zelbeam_error err = -1;
  Beam beam(zelbeam_create(g, &grid, &settings, &err), &zelbeam_delete);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(err, ZELBEAM_OK);
  return beam;
}

// Every frequency gets the same band kind; bands is built to the length of freqs, because the
// create call reads one band per frequency.
Csm make_csm(const zelbeam_t *beam, std::vector<double> freqs = {4000},
             int band = ZELBEAM_BAND_THIRD) {
  const std::vector<int> bands(freqs.size(), band);
  zelbeam_error err = -1;
  Csm csm(
      zelbeam_csm_create(beam, freqs.data(), bands.data(), static_cast<int>(freqs.size()), &err),
      &zelbeam_csm_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  return csm;
}

// Pushes frames [from, to) of the shared signal; a failed ASSERT here returns only from this
// helper, and the calling test carries on.
void push(zelbeam_csm_t *csm, size_t from, size_t to) {
  zelbeam_error err = -1;
  zelbeam_csm_push(csm, signal().data() + from * channels, to - from, channels, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
}

// Maps one band held by the CSM; the output is sized by zelbeam_map_size, with the null pointers
// skipping the nx, ny and status outputs.
std::vector<double> map_of(zelbeam_t *beam, const zelbeam_csm_t *csm, double freq = 4000,
                           int band = ZELBEAM_BAND_THIRD) {
  std::vector<double> map(static_cast<size_t>(zelbeam_map_size(beam, nullptr, nullptr, nullptr)));
  zelbeam_error err = -1;
  zelbeam_map_csm(beam, csm, freq, band, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  return map;
}

// Beamforms the first count frames in one call, without a CSM; the tests compare CSM maps against
// this as the reference.
std::vector<double> signal_map(zelbeam_t *beam, size_t count, double freq = 4000,
                               int band = ZELBEAM_BAND_THIRD) {
  std::vector<double> map(static_cast<size_t>(zelbeam_map_size(beam, nullptr, nullptr, nullptr)));
  zelbeam_error err = -1;
  zelbeam_map_signal(beam, signal().data(), count, channels, freq, band, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  return map;
}

// Largest level difference where a map is within 20 dB of its peak.
double deviation(const std::vector<double> &a, const std::vector<double> &b) {
  // The peak comes from a alone, so the points judged are those within 20 dB of a's peak whatever
  // b holds; with a peak of 60, only points of 40 or more count.
  double top = -1e300, worst = 0;
  for (double v : a) top = std::max(top, v);
  for (size_t g = 0; g < a.size(); ++g) {
    // The levels are compared as absolute differences, so a limit of 1e-4 means every such point
    // agrees to a ten-thousandth of the map's unit.
    if (a[g] >= top - 20) worst = std::max(worst, std::fabs(a[g] - b[g]));
  }
  return worst;
}

// One way to cut the signal into pushes; the test case name comes from name.
struct Pieces {
  const char *name;
  std::vector<size_t> sizes;  // repeated until the signal is pushed
};

class PushedInPieces : public testing::TestWithParam<Pieces> {};

// The same 2100 frames are pushed once whole and once in pieces; both must form the same blocks
// and give the same map.
TEST_P(PushedInPieces, GiveTheBlocksAndMapOfOnePush) {
  Geometry g = geometry();
  Beam beam = make_beam(g.get());
  Csm whole = make_csm(beam.get()), pieces = make_csm(beam.get());
  push(whole.get(), 0, frames);
  size_t at = 0;
  // i only picks the next size in the cycle; pieces of 0 still advance i, so the
  // "empty_pieces_between" case pushes 0, 1000, 0, 1000, 0, 100.
  for (size_t i = 0; at < frames; ++i) {
    // The last piece is clipped to what is left: for "odd" the sizes 7, 300, 1 repeat and the
    // final push is whatever remains below one full cycle.
    const size_t n = std::min(GetParam().sizes[i % GetParam().sizes.size()], frames - at);
    push(pieces.get(), at, at + n);
    at += n;
  }
  // 2100 frames of 256-frame blocks every 128: blocks start at 0..1792, 15 of them.
  EXPECT_EQ(zelbeam_csm_blocks(pieces.get(), nullptr), 15u);
  // The single push forms the same 15 blocks as the pieces, so block counting does not depend on
  // where the pushes start and end.
  EXPECT_EQ(zelbeam_csm_blocks(whole.get(), nullptr), 15u);
  EXPECT_LE(deviation(map_of(beam.get(), whole.get()), map_of(beam.get(), pieces.get())), 1e-4);
}

// The lambda turns each Pieces name into the test's suffix, which gtest needs to be letters,
// digits and underscores only, as these are.
INSTANTIATE_TEST_SUITE_P(Sizes, PushedInPieces,
                         testing::Values(Pieces{"frame_by_frame", {1}}, Pieces{"odd", {7, 300, 1}},
                                         Pieces{"just_under_a_block", {255}},
                                         Pieces{"a_block", {256}}, Pieces{"a_hop", {128}},
                                         Pieces{"just_over_a_block", {257, 129}},
                                         Pieces{"empty_pieces_between", {0, 1000, 0}}),
                         [](const testing::TestParamInfo<Pieces> &info) {
                           return std::string(info.param.name);
                         });

TEST(Csm, WholeSignalMapAgreesWithTheMapOfItsCsm) {
  Geometry g = geometry();
  Beam beam = make_beam(g.get());
  Csm csm = make_csm(beam.get());
  push(csm.get(), 0, frames);
  // One push of the whole signal into the CSM must give the map that mapping the signal directly
  // gives.
  EXPECT_LE(deviation(signal_map(beam.get(), frames), map_of(beam.get(), csm.get())), 1e-4);
}

// Every block boundary: the first part holds blocks 0..b-1 (frames up to the end of block b-1),
// the second blocks b.. to the end of the signal, tail included, as pieces of a recording split
// across machines are.
TEST(Csm, SplitAtEveryBlockAndMergedEqualsOnePass) {
  Geometry g = geometry();
  // Hops of 256, 128 and 64 frames: overlap 0 has blocks touching, 50 and 75 have each frame in
  // two and four blocks.
  for (const int overlap : {0, 50, 75}) {
    Beam beam = make_beam(g.get(), 256, overlap);
    // Integer arithmetic: at overlap 75 this is 256 * 25 / 100 = 64.
    const size_t hop = 256 * (100 - overlap) / 100;
    const std::vector<double> expected = signal_map(beam.get(), frames);
    // The blocks that fit in one pass: (2100 - 256) / hop + 1 gives 8 at hop 256, 15 at 128 and 29
    // at 64.
    const size_t blocks = (frames - 256) / hop + 1;
    for (size_t b = 1; b < blocks; ++b) {
      Csm first = make_csm(beam.get()), second = make_csm(beam.get());
      // The first part ends where block b - 1 ends and the second starts where block b starts;
      // with overlap the two ranges share frames (at hop 128, 128 of them), so each part forms
      // exactly its own blocks and no block spans the cut.
      push(first.get(), 0, (b - 1) * hop + 256);
      push(second.get(), b * hop, frames);
      zelbeam_error err = -1;
      // The second CSM's blocks are added into the first; the second is left as it was and is
      // freed at the end of the loop body.
      zelbeam_csm_merge(first.get(), second.get(), &err);
      ASSERT_EQ(err, ZELBEAM_OK);
      // The merged count must be the single-pass count, neither losing nor doubling the block at
      // the cut.
      EXPECT_EQ(zelbeam_csm_blocks(first.get(), nullptr), blocks);
      EXPECT_LE(deviation(expected, map_of(beam.get(), first.get())), 1e-4)
          << "overlap " << overlap << " split before block " << b;
    }
  }
}

TEST(Csm, SeveralBandsFromOneCsmMatchTheirOwnMaps) {
  Geometry g = geometry();
  // 1024-frame blocks give finer bins than the 256 used elsewhere, so the four bands from 2000 to
  // 8000 Hz each hold their own bins.
  Beam beam = make_beam(g.get(), 1024, 50);
  // Listed out of frequency order; each map below asks the one CSM for one of them by frequency.
  const std::vector<double> freqs = {8000, 2000, 4000, 2500};
  Csm csm = make_csm(beam.get(), freqs);
  push(csm.get(), 0, frames);
  for (double f : freqs) {
    // Each band held in the shared CSM must match mapping the signal at that band alone.
    EXPECT_LE(deviation(signal_map(beam.get(), frames, f), map_of(beam.get(), csm.get(), f)), 1e-4)
        << f;
  }
}

// A live window of 60 blocks (128-frame blocks every 32 frames) mapped once after all of them
// arrived goes through the window's CSM; a map one block later slides per-block sums built then.
// Both equal the whole-signal map of the same blocks.
TEST(Csm, LiveMapsWhetherRareOrFrequentEqualTheWholeSignalMap) {
  Geometry g = geometry();
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.block = 128;
  settings.overlap = 75;
  // At overlap 75 the hop is 32 frames, so 60 blocks start at 0, 32, ... 1888 and the last ends at
  // 2016: the window is exactly 2016 frames.
  const size_t tiled = 128 + 59 * 32;  // blocks tile these frames: K is the block count
  // The window is set in seconds, so the frame count is divided by the sampling rate from the
  // default settings.
  settings.window = tiled / settings.rate;
  zelbeam_error err = -1;
  Beam live(zelbeam_create(g.get(), &grid, &settings, &err), &zelbeam_delete);
  // Same settings as live; this one is only used for whole-signal maps of the frames the window
  // should hold.
  Beam whole(zelbeam_create(g.get(), &grid, &settings, &err), &zelbeam_delete);
  ASSERT_TRUE(live && whole);
  const size_t points = static_cast<size_t>(zelbeam_map_size(live.get(), nullptr, nullptr, &err));
  std::vector<double> map(points), expected(points);
  // The first frame of the window after each push: the first push fills it, each later push adds
  // one hop and drops the oldest block.
  for (const size_t first : {size_t{0}, size_t{32}, size_t{64}}) {
    // After the first push of frames 0 to 2015, each push adds the 32 frames after those already
    // pushed: 2016 to 2047 for first 32, then 2048 to 2079 for first 64.
    zelbeam_push(live.get(), signal().data() + (first == 0 ? 0 : first + tiled - 32) * channels,
                 first == 0 ? tiled : 32, channels, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    // The window holds 60 blocks after each push, so each new block replaces the oldest.
    EXPECT_EQ(zelbeam_live_blocks(live.get(), &err), 60);
    zelbeam_live_map(live.get(), 8000, ZELBEAM_BAND_THIRD, map.data(), nullptr, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    // The expected map covers the same 2016 frames, starting at first, in one call.
    zelbeam_map_signal(whole.get(), signal().data() + first * channels, tiled, channels, 8000,
                       ZELBEAM_BAND_THIRD, expected.data(), nullptr, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    EXPECT_LE(deviation(expected, map), 1e-4) << "window from frame " << first;
  }
}

// The name carries the process id, so two processes running these tests at once write different
// files.
std::string temp_path(const char *name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("zelbeam_csm_") + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before the
// file is loaded.
void write_bytes(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Saved after a merge, so that the blocks and K of both parts must survive the file.
TEST(Csm, SavedAndLoadedGivesTheSameMapAndMergesOn) {
  Geometry g = geometry();
  Beam beam = make_beam(g.get());
  // Both CSMs hold the 4000 and 8000 Hz third-octave bands; a merge needs the same bands on both
  // sides.
  Csm first = make_csm(beam.get(), {4000, 8000}), second = make_csm(beam.get(), {4000, 8000});
  // Frames 0 to 1023 form 7 blocks, starting 0 to 768; the second part starts at 896, the start of
  // block 7, and forms 8 more, so the merge holds all 15.
  push(first.get(), 0, 1024);
  push(second.get(), 896, frames);
  zelbeam_error err = -1;
  zelbeam_csm_merge(first.get(), second.get(), &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::string path = temp_path("round_trip");
  zelbeam_csm_save(first.get(), path.c_str(), &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  Csm loaded(zelbeam_csm_load(path.c_str(), &err), &zelbeam_csm_free);
  ASSERT_EQ(err, ZELBEAM_OK);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(zelbeam_csm_blocks(loaded.get(), nullptr), zelbeam_csm_blocks(first.get(), nullptr));
  for (double f : {4000.0, 8000.0}) {
    // Exact equality: the loaded sums must give a map identical, bit for bit, to the map of the
    // CSM that was saved.
    EXPECT_EQ(map_of(beam.get(), loaded.get(), f), map_of(beam.get(), first.get(), f)) << f;
    // The loaded CSM must also match the direct map of the whole signal, so the merged parts lost
    // nothing before the save.
    EXPECT_LE(deviation(signal_map(beam.get(), frames, f), map_of(beam.get(), loaded.get(), f)),
              1e-4);
  }
  // A loaded CSM merges like any other.
  zelbeam_csm_merge(loaded.get(), first.get(), &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(zelbeam_csm_blocks(loaded.get(), nullptr),
            2 * zelbeam_csm_blocks(first.get(), nullptr));
  // Removed only if every ASSERT above passed; a fatal failure leaves the file in the temp
  // directory.
  std::remove(path.c_str());
}

TEST(Csm, FilesThatAreNotWholeCsmFilesAreRefused) {
  Geometry g = geometry();
  Beam beam = make_beam(g.get());
  Csm csm = make_csm(beam.get());
  push(csm.get(), 0, frames);
  const std::string good = temp_path("good"), bad = temp_path("bad");
  zelbeam_error err = -1;
  zelbeam_csm_save(csm.get(), good.c_str(), &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::vector<char> bytes = file_bytes(good);
  // The file must be longer than 64 bytes so the cuts at 8 and 20 bytes and the bytes patched
  // below all fall inside it.
  ASSERT_GT(bytes.size(), 64u);
  struct Case {
    const char *name;
    std::vector<char> bytes;
  };
  // Each case is a byte sequence that must be refused; the first five are cuts or extensions of a
  // valid file, the sixth a file of another kind.
  std::vector<Case> cases = {
      {"empty", {}},
      {"magic only", {bytes.begin(), bytes.begin() + 8}},
      {"header cut", {bytes.begin(), bytes.begin() + 20}},
      {"one byte short", {bytes.begin(), bytes.end() - 1}},
      {"one byte more", bytes},
      {"geometry file", file_bytes(data + "/array_64.xml")},
  };
  // cases[4] is "one byte more": it gets a trailing zero, so a load must check that nothing
  // follows the data.
  cases[4].bytes.push_back(0);
  Case other_magic{"other magic", bytes};
  other_magic.bytes[0] = 'X';
  Case bad_block{"block 1000", bytes};
  // Bytes 16 and 17 get 1000 low byte first, 232 then 3, writing the value the case is named for
  // into the file.
  bad_block.bytes[16] = static_cast<char>(1000 & 0xff);
  bad_block.bytes[17] = static_cast<char>(1000 >> 8);
  Case bad_rate{"rate NaN", bytes};
  // Eight 0xff bytes make a NaN when read as an IEEE 754 double, which is what the case name
  // expects these bytes to be.
  for (int b = 8; b < 16; ++b) bad_rate.bytes[b] = static_cast<char>(0xff);
  Case bad_bins{"bin out of range", bytes};
  bad_bins.bytes[36 + 4 * 64] = static_cast<char>(0xff);  // the first bin index past the last bin
  // The four patched copies join the cases only now because they were built from bytes after the
  // list was made.
  for (const Case &c : {other_magic, bad_block, bad_rate, bad_bins}) cases.push_back(c);
  for (const Case &c : cases) {
    write_bytes(bad, c.bytes);
    // Reset before each load so a status left by the previous case cannot pass this one.
    err = -1;
    EXPECT_EQ(zelbeam_csm_load(bad.c_str(), &err), nullptr) << c.name;
    EXPECT_EQ(err, ZELBEAM_ECSMFILE) << c.name;
  }
  err = -1;
  // A file that cannot be opened gets ZELBEAM_EFILE, not the ZELBEAM_ECSMFILE of a readable file
  // with bad content.
  EXPECT_EQ(zelbeam_csm_load("/nonexistent/csm", &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_EFILE);
  zelbeam_csm_save(csm.get(), "/nonexistent/csm", &err);
  EXPECT_EQ(err, ZELBEAM_EFILE);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST(Csm, OtherSettingsAndMissingBinsAreRefused) {
  Geometry g = geometry();
  Beam beam = make_beam(g.get());
  Csm csm = make_csm(beam.get());
  // Filled with 1.5 so the check after the loop can tell whether any refused map wrote to it.
  std::vector<double> map(
      static_cast<size_t>(zelbeam_map_size(beam.get(), nullptr, nullptr, nullptr)), 1.5);
  zelbeam_error err = -1;
  // The CSM holds no blocks yet, so mapping it reports ZELBEAM_ESHORT, as a signal shorter than
  // one block does.
  zelbeam_map_csm(beam.get(), csm.get(), 4000, ZELBEAM_BAND_THIRD, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_ESHORT);
  // From here the CSM holds the 15 blocks of the whole signal, which the later count check relies
  // on.
  push(csm.get(), 0, frames);

  Beam other_block = make_beam(g.get(), 512);
  Beam other_overlap = make_beam(g.get(), 256, 75);
  Geometry fewer = geometry();
  // Leaving out channel 5 gives a beamformer over 63 microphones, while the CSM was built over 64.
  const int dead[] = {5};
  zelbeam_geometry_leave_out(fewer.get(), dead, 1, &err);
  Beam other_mics = make_beam(fewer.get());
  struct Case {
    const char *name;
    zelbeam_t *beam;
    double freq;
    int band;
  };
  // Each beamformer, frequency and band differs from the CSM in one way only; the band cases use
  // the CSM's own beamformer.
  const Case cases[] = {
      {"block", other_block.get(), 4000, ZELBEAM_BAND_THIRD},
      {"overlap", other_overlap.get(), 4000, ZELBEAM_BAND_THIRD},
      {"microphones left out", other_mics.get(), 4000, ZELBEAM_BAND_THIRD},
      {"band not held", beam.get(), 8000, ZELBEAM_BAND_THIRD},
      {"wider band", beam.get(), 4000, ZELBEAM_BAND_OCTAVE},
  };
  for (const Case &c : cases) {
    err = -1;
    zelbeam_map_csm(c.beam, csm.get(), c.freq, c.band, map.data(), nullptr, &err);
    EXPECT_EQ(err, ZELBEAM_ECSMSETTINGS) << c.name;
    // This CSM holds no blocks; the merge must be refused for its settings, not for being empty.
    Csm other = make_csm(c.beam, {c.freq}, c.band);
    err = -1;
    zelbeam_csm_merge(csm.get(), other.get(), &err);
    EXPECT_EQ(err, ZELBEAM_ECSMSETTINGS) << c.name;
  }
  // The map was refused five times over and must still hold the 1.5 it was filled with.
  EXPECT_EQ(map.front(), 1.5) << "a failed map leaves its output alone";
  EXPECT_EQ(zelbeam_csm_blocks(csm.get(), nullptr), 15u) << "a refused merge changes nothing";

  // One channel fewer than the beamformer's 64 is refused.
  zelbeam_csm_push(csm.get(), signal().data(), 10, channels - 1, &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNELS);
  zelbeam_csm_push(csm.get(), nullptr, 10, channels, &err);
  EXPECT_EQ(err, ZELBEAM_ENULL);
  const double freq = 4000;
  const int band = ZELBEAM_BAND_THIRD;
  // A count of zero bands is refused, although the pointers are valid.
  EXPECT_EQ(zelbeam_csm_create(beam.get(), &freq, &band, 0, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_EBAND);
  const double too_high = 30000;
  // 30000 Hz is above half the default sampling rate, so no bin can hold it.
  EXPECT_EQ(zelbeam_csm_create(beam.get(), &too_high, &band, 1, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_EFREQ);
  zelbeam_csm_merge(nullptr, csm.get(), &err);
  EXPECT_EQ(err, ZELBEAM_ENULL);
  // A null CSM counts as 0 blocks and reports ZELBEAM_ENULL.
  EXPECT_EQ(zelbeam_csm_blocks(nullptr, &err), 0u);
  EXPECT_EQ(err, ZELBEAM_ENULL);
}

}  // namespace
