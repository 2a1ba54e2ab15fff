// The engine against the reference maps: nine cases over block, overlap, steering, diagonal
// removal and band, from the whole signal and from the live window.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beam_reference.h"
#include "zelbeam.h"

namespace {

// Folder of the reference data, set by the build; the recording, the array file and each case's
// map file are read from under it.
const std::string data = ZELBEAM_TEST_DATA;
constexpr int side = 41;
// One value per point of the 41 x 41 grid in make_beam: 0.4 m at 0.01 m steps gives 41 points a
// side.
constexpr size_t map_points = side * side;
// The recording must hold exactly frames x channels samples, which the first test asserts before
// mapping.
constexpr size_t frames = 8192;
constexpr int channels = 64;

struct Case {
  const char *name;
  int block, overlap, steer, diagonal, band;
  double freq;
  // Expected first and last frequency bin of the band around freq; for the single-bin band both
  // are the same bin.
  int first_bin, last_bin;
};

// The reference README's table.
const Case cases[] = {
    {"b1024_o50_truelevel_rdiag1_third_2000", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 2000, 42, 52},
    {"b1024_o50_truelevel_rdiag1_third_4000", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 4000, 83, 104},
    {"b1024_o50_truelevel_rdiag1_third_8000", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 8000, 166, 208},
    {"b1024_o50_truelevel_rdiag1_octave_4000", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_OCTAVE, 4000, 66, 131},
    {"b1024_o50_truelevel_rdiag1_bin_4000", 1024, 50, ZELBEAM_STEER_TRUE_LEVEL, 1, ZELBEAM_BAND_BIN,
     4000, 93, 93},
    {"b1024_o50_classic_rdiag0_third_4000", 1024, 50, ZELBEAM_STEER_CLASSIC, 0, ZELBEAM_BAND_THIRD,
     4000, 83, 104},
    {"b1024_o50_inverse_rdiag1_third_4000", 1024, 50, ZELBEAM_STEER_INVERSE, 1, ZELBEAM_BAND_THIRD,
     4000, 83, 104},
    {"b1024_o50_truelocation_rdiag1_third_4000", 1024, 50, ZELBEAM_STEER_TRUE_LOCATION, 1,
     ZELBEAM_BAND_THIRD, 4000, 83, 104},
    {"b256_o0_truelevel_rdiag1_third_8000", 256, 0, ZELBEAM_STEER_TRUE_LEVEL, 1, ZELBEAM_BAND_THIRD,
     8000, 42, 52},
};

// Read once per test program and shared, so the nine cases do not each reread the file.
const std::vector<float> &reference_signal() {
  return zeltest::reference_recording(data);
}

// Each case's map is stored as float64 values under the case's own name.
std::vector<double> reference_map(const char *name) {
  return zeltest::f64_values(data + "/maps/" + name + ".f64");
}

using zeltest::first_max;

// Largest |a - b| over the points where `reference` is within 20 dB of its peak.
double deviation_near_peak(const std::vector<double> &reference, const std::vector<double> &map) {
  // Maps are in dB, so "within 20 dB" is a plain subtraction from the peak value; `map` must be at
  // least as long as `reference`.
  const double top = reference[first_max(reference)];
  double worst = 0;
  for (size_t g = 0; g < reference.size(); ++g) {
    if (reference[g] >= top - 20) worst = std::max(worst, std::fabs(reference[g] - map[g]));
  }
  return worst;
}

using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;

Beam make_beam(const Case &c, double window = 0.25) {
  // Starts at a value other than ZELBEAM_OK, so the expectation fails if the call leaves it unset.
  zelbeam_error err = -1;
  std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)> geometry(
      zelbeam_geometry_read((data + "/array_64.xml").c_str(), &err), &zelbeam_geometry_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  // x and y both span -0.2 to 0.2 on a plane at z = -0.3, at 0.01 steps; the peak checks below
  // rely on this plane and spacing.
  const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.block = c.block;
  settings.overlap = c.overlap;
  settings.steer = c.steer;
  settings.diagonal_removal = c.diagonal;
  settings.window = window;
  Beam beam(zelbeam_create(geometry.get(), &grid, &settings, &err), &zelbeam_delete);
  EXPECT_EQ(err, ZELBEAM_OK);
  return beam;
}

class Reference : public testing::TestWithParam<Case> {};

TEST_P(Reference, WholeSignalMapMatchesWithinATenThousandthOfADecibel) {
  const Case &c = GetParam();
  ASSERT_EQ(reference_signal().size(), frames * channels);
  Beam beam = make_beam(c);
  ASSERT_TRUE(beam);
  zelbeam_error err = -1;
  int first = -1, last = -1;
  // Checks the engine's band edges against the table before the map, so a wrong band shows up as a
  // bin mismatch rather than as a level error.
  zelbeam_band_bins(beam.get(), c.freq, c.band, &first, &last, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(first, c.first_bin);
  EXPECT_EQ(last, c.last_bin);

  std::vector<double> map(map_points);
  zelbeam_peak_t peak{};
  zelbeam_map_signal(beam.get(), reference_signal().data(), frames, channels, c.freq, c.band,
                     map.data(), &peak, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::vector<double> reference = reference_map(c.name);
  ASSERT_EQ(reference.size(), map_points);
  const double worst = deviation_near_peak(reference, map);
  EXPECT_LE(worst, 1e-4) << c.name;
  std::printf("%-42s max |dL| near the peak %.2e dB\n", c.name, worst);
  const size_t best = first_max(reference);
  // The peak's i and j give a row-major index, i * side + j, which must equal the first maximum of
  // the reference map.
  EXPECT_EQ(peak.i * side + peak.j, static_cast<int>(best));
  // The grid point nearest the stronger source; the tolerance only absorbs rounding in the grid
  // steps.
  EXPECT_NEAR(peak.x, 0.10, 1e-12);
  EXPECT_NEAR(peak.y, -0.05, 1e-12);
  EXPECT_DOUBLE_EQ(peak.z, -0.3);
  // The peak level is allowed 0.1 dB, looser than the map points, because it may be derived
  // differently from the map values.
  EXPECT_NEAR(peak.level_db, reference[best], 0.1);
}

// The same maps from the signal's cross-spectral matrix, pushed in uneven pieces.
TEST_P(Reference, MapFromTheCsmMatchesWithinATenThousandthOfADecibel) {
  const Case &c = GetParam();
  Beam beam = make_beam(c);
  ASSERT_TRUE(beam);
  zelbeam_error err = -1;
  std::unique_ptr<zelbeam_csm_t, decltype(&zelbeam_csm_free)> csm(
      zelbeam_csm_create(beam.get(), &c.freq, &c.band, 1, &err), &zelbeam_csm_free);
  ASSERT_EQ(err, ZELBEAM_OK);
  for (size_t at = 0; at < frames;) {
    // Pieces of 1000, 1333 or 1666 frames as `at` % 3 varies (0 -> 1000, 1000 -> 1333, 2333 ->
    // 1666), cut short by what remains, so block edges fall inside pieces.
    const size_t piece = std::min<size_t>(frames - at, 1000 + 333 * (at % 3));
    zelbeam_csm_push(csm.get(), reference_signal().data() + at * channels, piece, channels, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    at += piece;
  }
  std::vector<double> map(map_points);
  zelbeam_peak_t peak{};
  zelbeam_map_csm(beam.get(), csm.get(), c.freq, c.band, map.data(), &peak, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::vector<double> reference = reference_map(c.name);
  const double worst = deviation_near_peak(reference, map);
  EXPECT_LE(worst, 1e-4) << c.name;
  std::printf("%-42s from the CSM: max |dL| near the peak %.2e dB\n", c.name, worst);
  EXPECT_EQ(peak.i * side + peak.j, static_cast<int>(first_max(reference)));
}

// A window as long as the signal holds exactly its blocks, so the live map is the whole-signal
// map; the signal is pushed twice in uneven pieces with maps in between, so that by the end every
// block of the first pass has left the window again.
TEST_P(Reference, LiveWindowOverTheSignalEqualsTheWholeSignalMap) {
  const Case &c = GetParam();
  Beam whole = make_beam(c);
  // 8192 frames at 44100 Hz, so the window spans the whole signal.
  Beam live = make_beam(c, frames / 44100.0);
  ASSERT_TRUE(whole && live);
  zelbeam_error err = -1;
  std::vector<double> expected(map_points), map(map_points);
  zelbeam_map_signal(whole.get(), reference_signal().data(), frames, channels, c.freq, c.band,
                     expected.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = 0; at < frames;) {
      // Pieces of 700 to 1246 frames as `at` % 7 varies, on a different rhythm from the block
      // length.
      const size_t piece = std::min<size_t>(frames - at, 700 + 91 * (at % 7));
      zelbeam_push(live.get(), reference_signal().data() + at * channels, piece, channels, &err);
      ASSERT_EQ(err, ZELBEAM_OK);
      at += piece;
      // Maps are drawn only on the second pass and not after its last piece, checking that drawing
      // one mid-stream leaves the window unchanged.
      if (pass == 1 && at < frames) {
        zelbeam_live_map(live.get(), c.freq, c.band, map.data(), nullptr, &err);
        ASSERT_EQ(err, ZELBEAM_OK);
      }
    }
  }
  // Blocks in the window: 1024 with 50% overlap gives (8192 - 1024) / 512 + 1 = 15; 256 with no
  // overlap gives 8192 / 256 = 32.
  EXPECT_EQ(zelbeam_live_blocks(live.get(), &err), c.block == 1024 ? 15 : 32);
  zelbeam_peak_t peak{};
  zelbeam_live_map(live.get(), c.freq, c.band, map.data(), &peak, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // Looser than the 1e-4 of the other tests, as the live map is built up block by block as blocks
  // enter and leave the window.
  EXPECT_LE(deviation_near_peak(expected, map), 1e-3) << c.name;
  EXPECT_EQ(peak.i * side + peak.j, static_cast<int>(first_max(expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Reference, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                           // The case name becomes the test's name suffix, so a failure names its
                           // case.
                           return std::string(info.param.name);
                         });

}  // namespace
