// CLEAN-SC, orthogonal and functional maps against acoular's on the reference recording, from the
// whole signal and from the live window; the methods' settings checks; and the source list.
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

const std::string data = ZELBEAM_TEST_DATA;
// The map is a 41 by 41 grid: 0.01 steps from -0.2 to 0.2 give 41 points per side.
constexpr int side = 41;
constexpr size_t map_points = side * side;
constexpr size_t frames = 8192;
constexpr int channels = 64;

// One reference run. name also names the reference file; freq is the band's centre in Hz; method,
// components and gamma go to use_method.
struct Case {
  const char *name;
  int block, steer, diagonal, band;
  double freq;
  int method, components;
  double gamma;
  // CLEAN-SC and orthogonal: the non-zero points are acoular's, compared everywhere; otherwise
  // the points within 20 dB of the peak.
  bool sparse;
};

const Case cases[] = {
    {"cleansc_b1024_o50_truelevel_rdiag1_third_2000", 1024, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 2000, ZELBEAM_METHOD_CLEANSC, 1, 1, true},
    {"cleansc_b1024_o50_truelevel_rdiag1_third_4000", 1024, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 4000, ZELBEAM_METHOD_CLEANSC, 1, 1, true},
    {"cleansc_b1024_o50_classic_rdiag0_bin_4000", 1024, ZELBEAM_STEER_CLASSIC, 0, ZELBEAM_BAND_BIN,
     4000, ZELBEAM_METHOD_CLEANSC, 1, 1, true},
    {"orth2_b1024_o50_truelevel_rdiag1_third_4000", 1024, ZELBEAM_STEER_TRUE_LEVEL, 1,
     ZELBEAM_BAND_THIRD, 4000, ZELBEAM_METHOD_ORTHOGONAL, 2, 1, true},
    {"functional4_b128_o50_truelevel_third_4000", 128, ZELBEAM_STEER_TRUE_LEVEL, 0,
     ZELBEAM_BAND_THIRD, 4000, ZELBEAM_METHOD_FUNCTIONAL, 1, 4, false},
    {"functional4_b128_o50_truelevel_octave_2000", 128, ZELBEAM_STEER_TRUE_LEVEL, 0,
     ZELBEAM_BAND_OCTAVE, 2000, ZELBEAM_METHOD_FUNCTIONAL, 1, 4, false},
};

const std::vector<float> &reference_signal() {
  return zeltest::reference_recording(data);
}

std::vector<double> reference_map(const char *name) {
  return zeltest::f64_values(data + "/methods/" + name + ".f64");
}

using zeltest::first_max;

// Levels at or below -349.9 dB mean no power. The sources test below fills empty points with -350.
bool has_power(double level) {
  return level > -349.9;
}

// Largest |a - b| where the reference has power (sparse) or is within 20 dB of its peak; counts
// points where one map has power and the other has not.
struct Comparison {
  double worst = 0;
  int mismatched = 0;
};

Comparison compare(const std::vector<double> &reference, const std::vector<double> &map,
                   bool sparse) {
  // top is the reference's peak level. In dense mode only points at or above top - 20 dB are
  // compared.
  const double top = reference[first_max(reference)];
  Comparison c;
  for (size_t g = 0; g < reference.size(); ++g) {
    // In sparse mode, a point where exactly one of the two maps has power counts as a mismatch
    // whatever its level.
    if (sparse && has_power(reference[g]) != has_power(map[g])) ++c.mismatched;
    const bool counted = sparse ? has_power(reference[g]) : reference[g] >= top - 20;
    // Differences are taken only where the computed map also has power, so a missing point adds to
    // mismatched, not to worst.
    if (counted && has_power(map[g])) c.worst = std::max(c.worst, std::fabs(reference[g] - map[g]));
  }
  return c;
}

using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;

Beam make_beam(int block, int steer, int diagonal, double window = 0.25) {
  zelbeam_error err = -1;
  std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)> geometry(
      zelbeam_geometry_read((data + "/array_64.xml").c_str(), &err), &zelbeam_geometry_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  // Grid spanning -0.2 to 0.2 on both axes at z = -0.3, in 0.01 steps. Index i runs along x and j
  // along y, so (30, 15) lies at x 0.10, y -0.05.
  const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.block = block;
  settings.steer = steer;
  settings.diagonal_removal = diagonal;
  settings.window = window;
  Beam beam(zelbeam_create(geometry.get(), &grid, &settings, &err), &zelbeam_delete);
  EXPECT_EQ(err, ZELBEAM_OK);
  return beam;
}

void use_method(zelbeam_t *beam, int method, int components, double gamma) {
  zelbeam_method_settings_t m;
  // Starts from the defaults, so any field not set here keeps its default, e.g. damping 0.6.
  zelbeam_method_default(&m);
  m.method = method;
  m.components = components;
  m.gamma = gamma;
  zelbeam_error err = -1;
  zelbeam_set_method(beam, &m, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
}

class Methods : public testing::TestWithParam<Case> {};

TEST_P(Methods, WholeSignalMapMatchesAcoular) {
  const Case &c = GetParam();
  ASSERT_EQ(reference_signal().size(), frames * channels);
  Beam beam = make_beam(c.block, c.steer, c.diagonal);
  ASSERT_TRUE(beam);
  use_method(beam.get(), c.method, c.components, c.gamma);
  std::vector<double> map(map_points);
  zelbeam_peak_t peak{};
  zelbeam_error err = -1;
  // The whole signal is mapped in one call, and peak receives the strongest grid point.
  zelbeam_map_signal(beam.get(), reference_signal().data(), frames, channels, c.freq, c.band,
                     map.data(), &peak, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::vector<double> reference = reference_map(c.name);
  ASSERT_EQ(reference.size(), map_points);
  const Comparison result = compare(reference, map, c.sparse);
  std::printf("%-46s max |dL| %.2e dB, %d points differ in having power\n", c.name, result.worst,
              result.mismatched);
  EXPECT_LE(result.worst, 0.01) << c.name;
  EXPECT_EQ(result.mismatched, 0) << c.name;
  // The peak's flat index i * 41 + j must be the reference's first maximum, e.g. i = 30, j = 15
  // gives 1245.
  EXPECT_EQ(peak.i * side + peak.j, static_cast<int>(first_max(reference)));
}

// A window as long as the signal holds exactly its blocks, so the live map is the whole map.
TEST_P(Methods, LiveWindowOverTheSignalEqualsTheWholeSignalMap) {
  const Case &c = GetParam();
  Beam whole = make_beam(c.block, c.steer, c.diagonal);
  // A window of 8192 / 44100 s spans exactly the pushed signal.
  Beam live = make_beam(c.block, c.steer, c.diagonal, frames / 44100.0);
  ASSERT_TRUE(whole && live);
  use_method(whole.get(), c.method, c.components, c.gamma);
  use_method(live.get(), c.method, c.components, c.gamma);
  zelbeam_error err = -1;
  std::vector<double> expected(map_points), map(map_points);
  zelbeam_map_signal(whole.get(), reference_signal().data(), frames, channels, c.freq, c.band,
                     expected.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // The whole signal goes into the live buffer in one push, then the map is taken from that
  // window.
  zelbeam_push(live.get(), reference_signal().data(), frames, channels, &err);
  zelbeam_live_map(live.get(), c.freq, c.band, map.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  for (size_t g = 0; g < map_points; ++g) EXPECT_DOUBLE_EQ(map[g], expected[g]) << g;
}

// Each test instance is named after its case, which is also its reference file.
INSTANTIATE_TEST_SUITE_P(Cases, Methods, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// acoular's functional map is NaN at every point when the matrix has fewer blocks than
// microphones: rounding leaves eigenvalues just below zero. Counted as zero, they leave a finite
// map with source A on top.
TEST(Functional, RankDeficientMatrixGivesAFiniteMap) {
  const std::vector<float> &signal = reference_signal();
  // 1024-frame blocks over 8192 frames give far fewer blocks than the 64 microphones, so the
  // matrix is rank deficient.
  Beam beam = make_beam(1024, ZELBEAM_STEER_TRUE_LEVEL, 0);
  ASSERT_TRUE(beam);
  use_method(beam.get(), ZELBEAM_METHOD_FUNCTIONAL, 1, 4);
  std::vector<double> map(map_points);
  zelbeam_peak_t peak{};
  zelbeam_error err = -1;
  zelbeam_map_signal(beam.get(), signal.data(), frames, channels, 4000, ZELBEAM_BAND_THIRD,
                     map.data(), &peak, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  for (double level : map) ASSERT_TRUE(std::isfinite(level));
  // The peak lands on source A's grid point (i 30, j 15).
  EXPECT_NEAR(peak.x, 0.10, 1e-12);
  EXPECT_NEAR(peak.y, -0.05, 1e-12);
  EXPECT_NEAR(peak.level_db, 53.521, 0.01);
}

TEST(MethodSettings, BadValuesAreRefusedAndLeaveTheMethodInForce) {
  Beam beam = make_beam(1024, ZELBEAM_STEER_TRUE_LEVEL, 1);
  ASSERT_TRUE(beam);
  use_method(beam.get(), ZELBEAM_METHOD_CLEANSC, 1, 1);
  struct Bad {
    const char *what;
    zelbeam_method_settings_t settings;
    int code;
  };
  const double nan = std::nan("");
  // Initializers follow the settings struct's order, as the labels show: method, gamma,
  // components, damping, iterations, stop.
  const Bad bad[] = {
      {"method -1", {-1, 1, 1, 0.6, 0, 3}, ZELBEAM_EMETHOD},
      {"method 4", {4, 1, 1, 0.6, 0, 3}, ZELBEAM_EMETHOD},
      {"gamma 0", {3, 0, 1, 0.6, 0, 3}, ZELBEAM_EGAMMA},
      {"gamma -1", {3, -1, 1, 0.6, 0, 3}, ZELBEAM_EGAMMA},
      {"gamma NaN", {3, nan, 1, 0.6, 0, 3}, ZELBEAM_EGAMMA},
      {"gamma inf", {3, INFINITY, 1, 0.6, 0, 3}, ZELBEAM_EGAMMA},
      {"damping 0", {1, 1, 1, 0, 0, 3}, ZELBEAM_EDAMPING},
      {"damping 1.01", {1, 1, 1, 1.01, 0, 3}, ZELBEAM_EDAMPING},
      {"damping NaN", {1, 1, 1, nan, 0, 3}, ZELBEAM_EDAMPING},
      {"components 0", {2, 1, 0, 0.6, 0, 3}, ZELBEAM_ECOMPONENTS},
      {"components 65", {2, 1, 65, 0.6, 0, 3}, ZELBEAM_ECOMPONENTS},
      {"iterations -1", {1, 1, 1, 0.6, -1, 3}, ZELBEAM_EITERATIONS},
      {"stop -1", {1, 1, 1, 0.6, 0, -1}, ZELBEAM_EITERATIONS},
  };
  for (const Bad &b : bad) {
    zelbeam_error err = -1;
    zelbeam_set_method(beam.get(), &b.settings, &err);
    EXPECT_EQ(err, b.code) << b.what;
    // Zeroed so that a get which writes nothing fails the checks.
    zelbeam_method_settings_t now{};
    zelbeam_get_method(beam.get(), &now, &err);
    EXPECT_EQ(now.method, ZELBEAM_METHOD_CLEANSC) << b.what;
    // 0.6 is the default damping that use_method left in force, so it must survive every refused
    // set.
    EXPECT_EQ(now.damping, 0.6) << b.what;
  }
  zelbeam_error err = -1;
  zelbeam_set_method(beam.get(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_ENULL);
  // Boundary values are accepted: gamma 0.01, components 64, damping exactly 1, iterations 1, stop
  // 0.
  const zelbeam_method_settings_t edge{2, 0.01, 64, 1.0, 1, 0};
  zelbeam_set_method(beam.get(), &edge, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
}

TEST(Sources, LocalMaximaStrongestFirstAboveTheFloor) {
  Beam beam = make_beam(1024, ZELBEAM_STEER_TRUE_LEVEL, 1);
  ASSERT_TRUE(beam);
  // Every point starts at -350, below the power floor, so only the points set below can be
  // sources.
  std::vector<double> map(map_points, -350.0);
  const auto at = [](int i, int j) { return static_cast<size_t>(i) * side + j; };
  map[at(30, 15)] = 50;  // A
  // 45 beside 50 is not a local maximum and must not be listed.
  map[at(30, 16)] = 45;  // its neighbour: no maximum
  map[at(8, 28)] = 44;   // B
  map[at(0, 0)] = 10;    // a corner
  // Equal neighbours both count as maxima, listed in index order: (20,20) before (20,21).
  map[at(20, 20)] = 12;  // a plateau of two: both count
  map[at(20, 21)] = 12;
  zelbeam_peak_t sources[8];
  zelbeam_error err = -1;
  const int n = zelbeam_map_sources(beam.get(), map.data(), sources, 8, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  ASSERT_EQ(n, 5);
  // Strongest first: levels 50, 44, 12, 12, 10. The corner comes last despite lying on the grid's
  // edge.
  const int expected[][2] = {{30, 15}, {8, 28}, {20, 20}, {20, 21}, {0, 0}};
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(sources[k].i, expected[k][0]) << k;
    EXPECT_EQ(sources[k].j, expected[k][1]) << k;
  }
  EXPECT_NEAR(sources[0].x, 0.10, 1e-12);
  EXPECT_NEAR(sources[0].y, -0.05, 1e-12);
  EXPECT_DOUBLE_EQ(sources[0].level_db, 50);
  // A capacity of 2 caps the count at 2. A capacity of 0 with a null array returns 0 and OK.
  EXPECT_EQ(zelbeam_map_sources(beam.get(), map.data(), sources, 2, &err), 2);
  EXPECT_EQ(zelbeam_map_sources(beam.get(), map.data(), nullptr, 0, &err), 0);
  EXPECT_EQ(err, ZELBEAM_OK);
  // A null map is refused with the null-argument status and no sources.
  EXPECT_EQ(zelbeam_map_sources(beam.get(), nullptr, sources, 2, &err), 0);
  EXPECT_EQ(err, ZELBEAM_ENULL);
}

}  // namespace
