// Bad and unusual input to the beamforming library: geometry files, coordinates, left-out
// channels, grids, settings, signals and bands. Each gets its status, never a crash or a map.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelbeam.h"

namespace {

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;

// Non-finite values fed to positions, settings, grids and frequencies, each of which must be
// refused.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Parses the string by its length, which the helper passes as text.size().
Geometry parse(const std::string &text, zelbeam_error *err) {
  return Geometry(zelbeam_geometry_parse(text.data(), text.size(), err), &zelbeam_geometry_free);
}

// Builds one pos element; y and z default to "0", so pos("1") and pos("2") give two distinct
// microphones.
std::string pos(const std::string &x, const std::string &y = "0", const std::string &z = "0") {
  return "<pos Name=\"p\" x=\"" + x + "\" y=\"" + y + "\" z=\"" + z + "\"/>";
}

struct XmlCase {
  const char *what;
  std::string text;
  int code;
  // Only checked when the parse succeeds; the refused cases give 0 as a placeholder.
  int count;  // microphones read when code is OK
};

TEST(GeometryXml, EachFileGetsItsStatus) {
  // Whitespace around a value and inside a name is accepted, as are CRLF line ends, "+0.3", "1e-1"
  // and "-0".
  const XmlCase cases[] = {
      {"CRLF, tabs and spaces around values",
       "<?xml version=\"1.0\"?>\r\n<MicArray name=\"a\">\r\n\t<pos Name=\"P \t1\t\" "
       "x=\"\t0.152\t\" "
       "y=\" 0.1 \" z=\"\t0\t\"/>\r\n\t<pos Name=\"P 2\" x=\"+0.3\" y=\"1e-1\" z=\"-0\"/>\r\n"
       "</MicArray>\r\n",
       ZELBEAM_OK, 2},
      {"any root name, pos at any depth",
       "<whatever><group><pos x=\"1\" y=\"0\" z=\"0\"/></group>" + pos("2") + "</whatever>",
       ZELBEAM_OK, 2},
      {"other elements ignored", "<a><mic x=\"9\" y=\"9\" z=\"9\"/>" + pos("1") + pos("2") + "</a>",
       ZELBEAM_OK, 2},
      {"empty text", "", ZELBEAM_EXML, 0},
      {"not XML", "x=1 y=2 z=3", ZELBEAM_EXML, 0},
      {"unclosed root", "<a>" + pos("1") + pos("2"), ZELBEAM_EXML, 0},
      {"no pos", "<a><b/></a>", ZELBEAM_EXML, 0},
      {"missing z", "<a><pos x=\"1\" y=\"2\"/>" + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"empty value", "<a>" + pos("") + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"trailing letters", "<a>" + pos("0.1m") + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"space inside a number", "<a>" + pos("0. 1") + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"comma as decimal point", "<a>" + pos("0,1") + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"two signs", "<a>" + pos("+-1") + pos("2") + "</a>", ZELBEAM_EXML, 0},
      {"nan", "<a>" + pos("nan") + pos("2") + "</a>", ZELBEAM_EPOSITION, 0},
      {"inf", "<a>" + pos("1", "-inf") + pos("2") + "</a>", ZELBEAM_EPOSITION, 0},
      {"overflow", "<a>" + pos("1", "0", "1e999") + pos("2") + "</a>", ZELBEAM_EPOSITION, 0},
      {"same position twice", "<a>" + pos("1", "2", "3") + pos("1.0", "2", "3") + "</a>",
       ZELBEAM_EDUPLICATE, 0},
      {"one microphone", "<a>" + pos("1") + "</a>", ZELBEAM_EMICS, 0},
  };
  for (const XmlCase &c : cases) {
    zelbeam_error err = -1;
    Geometry g = parse(c.text, &err);
    // The error's name goes into the failure message, to show which wrong code came back.
    EXPECT_EQ(err, c.code) << c.what << ": " << zelbeam_err_name(err);
    // A geometry is returned exactly when the status is OK, never with an error.
    EXPECT_EQ(g != nullptr, c.code == ZELBEAM_OK) << c.what;
    if (g) {
      EXPECT_EQ(zelbeam_geometry_count(g.get(), &err), c.count) << c.what;
    }
  }
}

TEST(GeometryXml, ValuesAreReadInChannelOrderAndOnlyWithinTheLength) {
  // The text after `length` would be a third microphone and is not read.
  const std::string text = "<a>" + pos("\t0.152\t", " -0.5", "2e-3") + pos("1") + "</a>" + pos("7");
  zelbeam_error err = -1;
  // The length stops before the trailing pos, so only two microphones are read, though the buffer
  // goes on.
  Geometry g(zelbeam_geometry_parse(text.data(), text.size() - pos("7").size(), &err),
             &zelbeam_geometry_free);
  ASSERT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(zelbeam_geometry_count(g.get(), &err), 2);
  double xyz[3];
  zelbeam_geometry_position(g.get(), 0, xyz, &err);
  // Exact comparison: the tabs are trimmed and "0.152" must read as the same double as the literal
  // 0.152; "2e-3" must read as 0.002.
  EXPECT_EQ(xyz[0], 0.152);
  EXPECT_EQ(xyz[1], -0.5);
  EXPECT_EQ(xyz[2], 0.002);
  // Channels run from 0 to count - 1, so channel 2 of two microphones is refused; xyz is not
  // checked after the refusal.
  zelbeam_geometry_position(g.get(), 2, xyz, &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNEL);
}

TEST(GeometryFile, MissingFileAndReferenceFile) {
  zelbeam_error err = -1;
  EXPECT_EQ(zelbeam_geometry_read("/nonexistent/array.xml", &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_EFILE);
  // The macro is a string literal, so the path is joined at compile time.
  Geometry g(zelbeam_geometry_read(ZELBEAM_TEST_DATA "/array_64.xml", &err),
             &zelbeam_geometry_free);
  ASSERT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(zelbeam_geometry_count(g.get(), &err), 64);
  double xyz[3];
  // Channel 63, the last of 64, must be readable; its z is 0.
  zelbeam_geometry_position(g.get(), 63, xyz, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(xyz[2], 0.0);
}

TEST(GeometryArrays, CoordinatesAreChecked) {
  struct {
    const char *what;
    std::vector<double> x, y, z;
    int code;
  } cases[] = {
      {"fine", {0, 1, 2}, {0, 0, 0}, {0, 0, 1}, ZELBEAM_OK},
      {"nan", {0, nan, 2}, {0, 0, 0}, {0, 0, 0}, ZELBEAM_EPOSITION},
      {"inf", {0, 1, 2}, {0, 0, inf}, {0, 0, 0}, ZELBEAM_EPOSITION},
      {"duplicate", {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, ZELBEAM_EDUPLICATE},
      {"one", {0}, {0}, {0}, ZELBEAM_EMICS},
  };
  for (const auto &c : cases) {
    zelbeam_error err = -1;
    Geometry g(zelbeam_geometry_from_arrays(c.x.data(), c.y.data(), c.z.data(),
                                            static_cast<int>(c.x.size()), &err),
               &zelbeam_geometry_free);
    EXPECT_EQ(err, c.code) << c.what;
    EXPECT_EQ(g != nullptr, c.code == ZELBEAM_OK) << c.what;
  }
  zelbeam_error err = -1;
  // Null coordinate arrays are refused even with a valid count.
  EXPECT_EQ(zelbeam_geometry_from_arrays(nullptr, nullptr, nullptr, 2, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_ENULL);
}

TEST(GeometryLeaveOut, ChannelsLeaveAndReturn) {
  // Four microphones on the x axis, one metre apart.
  const double x[] = {0, 1, 2, 3}, y[] = {0, 0, 0, 0}, z[] = {0, 0, 0, 0};
  zelbeam_error err = -1;
  Geometry g(zelbeam_geometry_from_arrays(x, y, z, 4, &err), &zelbeam_geometry_free);
  const int two[] = {1, 3}, three[] = {0, 1, 2}, bad[] = {4}, negative[] = {-1};
  // Leaving out channels 1 and 3 drops the active count to 2 while the count of positions stays 4.
  zelbeam_geometry_leave_out(g.get(), two, 2, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(zelbeam_geometry_active(g.get(), &err), 2);
  EXPECT_EQ(zelbeam_geometry_count(g.get(), &err), 4);
  EXPECT_EQ(zelbeam_geometry_is_left_out(g.get(), 3, &err), 1);
  EXPECT_EQ(zelbeam_geometry_is_left_out(g.get(), 2, &err), 0);
  // Refused lists leave the geometry as it was.
  for (const auto &[list, code] :
       {std::pair{three, ZELBEAM_EMICS}, {bad, ZELBEAM_ECHANNEL}, {negative, ZELBEAM_ECHANNEL}}) {
    // The pointer comparison picks the length: 3 for three, 1 for the one-element lists.
    zelbeam_geometry_leave_out(g.get(), list, list == three ? 3 : 1, &err);
    // Leaving out channels 0, 1 and 2 would keep one active microphone, below the minimum of two;
    // 4 and -1 are outside channels 0 to 3.
    EXPECT_EQ(err, code);
    EXPECT_EQ(zelbeam_geometry_active(g.get(), &err), 2);
  }
  zelbeam_geometry_is_left_out(g.get(), 4, &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNEL);
  // An empty list brings every channel back, so each call sets the whole list rather than adding
  // to it.
  zelbeam_geometry_leave_out(g.get(), nullptr, 0, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  EXPECT_EQ(zelbeam_geometry_active(g.get(), &err), 4);
}

// A small planar array and a signal of white noise: enough for the engine's checks.
struct Rig {
  // Empty until the constructor builds the array.
  Geometry geometry{nullptr, &zelbeam_geometry_free};
  // 0.2 / 0.05 + 1 gives 5 points per axis, 25 in all, the size of the map vectors below; the
  // plane is 0.5 from the array.
  zelbeam_grid_t grid{-0.1, 0.1, -0.1, 0.1, 0.5, 0.05};
  zelbeam_settings_t settings{};
  std::vector<float> signal;
  static constexpr int mics = 8;

  // 4096 frames by default; other tests ask for 6000 or 20000.
  explicit Rig(size_t frames = 4096) {
    double x[mics], y[mics], z[mics];
    for (int m = 0; m < mics; ++m) {
      // 0.785 is close to a quarter turn, so the eight microphones sit almost evenly on a circle
      // of radius 0.1 in the plane z = 0; microphone 0 is at (0.1, 0, 0).
      x[m] = 0.1 * std::cos(m * 0.785);
      y[m] = 0.1 * std::sin(m * 0.785);
      z[m] = 0;
    }
    // No status pointer; the constructor assumes these fixed positions are accepted.
    geometry.reset(zelbeam_geometry_from_arrays(x, y, z, mics, nullptr));
    zelbeam_settings_default(&settings);
    signal.resize(frames * mics);
    uint32_t state = 1;
    for (float &v : signal) {
      // A 32-bit linear congruential step; unsigned overflow wraps it modulo 2^32, and starting
      // from 1 makes the noise the same on each run.
      state = state * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^24 fall in [0, 1), so every sample lies in [-0.5, 0.5).
      v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
  }
  // Reads grid and settings at call time, so changes made to the Rig before it take effect.
  Beam create(zelbeam_error *err) const {
    return Beam(zelbeam_create(geometry.get(), &grid, &settings, err), &zelbeam_delete);
  }
};

TEST(Create, SettingsAndGridsAreChecked) {
  struct {
    const char *what;
    // A plain function pointer: each case's lambda captures nothing, so it converts to one.
    void (*change)(Rig &);
    int code;
  } cases[] = {
      {"defaults", [](Rig &) {}, ZELBEAM_OK},
      {"one point", [](Rig &r) { r.grid.x_max = r.grid.x_min, r.grid.y_max = r.grid.y_min; },
       ZELBEAM_OK},
      {"block 100", [](Rig &r) { r.settings.block = 100; }, ZELBEAM_EBLOCK},
      {"block 64", [](Rig &r) { r.settings.block = 64; }, ZELBEAM_EBLOCK},
      {"block 16384", [](Rig &r) { r.settings.block = 16384; }, ZELBEAM_EBLOCK},
      {"overlap 25", [](Rig &r) { r.settings.overlap = 25; }, ZELBEAM_EOVERLAP},
      {"steer 4", [](Rig &r) { r.settings.steer = 4; }, ZELBEAM_ESTEER},
      {"steer -1", [](Rig &r) { r.settings.steer = -1; }, ZELBEAM_ESTEER},
      {"rate 0", [](Rig &r) { r.settings.rate = 0; }, ZELBEAM_ERATE},
      {"rate nan", [](Rig &r) { r.settings.rate = nan; }, ZELBEAM_ERATE},
      {"sound -343", [](Rig &r) { r.settings.speed_of_sound = -343; }, ZELBEAM_ESOUND},
      {"window below a block", [](Rig &r) { r.settings.window = 0.01; }, ZELBEAM_EWINDOW},
      {"window over max", [](Rig &r) { r.settings.window = 3; }, ZELBEAM_EWINDOW},
      {"max window 61 s", [](Rig &r) { r.settings.max_window = 61; }, ZELBEAM_EWINDOW},
      {"increment 0", [](Rig &r) { r.grid.increment = 0; }, ZELBEAM_EINCREMENT},
      {"increment -0.01", [](Rig &r) { r.grid.increment = -0.01; }, ZELBEAM_EINCREMENT},
      {"increment nan", [](Rig &r) { r.grid.increment = nan; }, ZELBEAM_EINCREMENT},
      {"reversed x", [](Rig &r) { std::swap(r.grid.x_min, r.grid.x_max); }, ZELBEAM_EGRID},
      {"z inf", [](Rig &r) { r.grid.z = inf; }, ZELBEAM_EGRID},
      {"y nan", [](Rig &r) { r.grid.y_min = nan; }, ZELBEAM_EGRID},
      {"1002001 points", [](Rig &r) { r.grid = {0, 1, 0, 1, 1, 0.000999}; }, ZELBEAM_EGRID},
      {"an axis of 1e12 points", [](Rig &r) { r.grid = {0, 1, 0, 0, 1, 1e-12}; }, ZELBEAM_EGRID},
      {"point on a microphone", [](Rig &r) { r.grid = {0.1, 0.1, 0, 0, 0, 0.01}; }, ZELBEAM_EGRID},
      {"point at the reference, true level", [](Rig &r) { r.grid = {0, 0, 0, 0, 0, 0.01}; },
       ZELBEAM_EGRID},
      {"point at the reference, classic",
       [](Rig &r) {
         // The same grid point as the case before, refused under the default steering, is accepted
         // with classic steering.
         r.grid = {0, 0, 0, 0, 0, 0.01};
         r.settings.steer = ZELBEAM_STEER_CLASSIC;
       },
       ZELBEAM_OK},
  };
  for (const auto &c : cases) {
    // A new Rig for each case, so no case's change carries into the next.
    Rig rig;
    c.change(rig);
    zelbeam_error err = -1;
    Beam beam = rig.create(&err);
    EXPECT_EQ(err, c.code) << c.what << ": " << zelbeam_err_name(err);
    EXPECT_EQ(beam != nullptr, c.code == ZELBEAM_OK) << c.what;
  }
}

TEST(Grid, ShapeFollowsAcoularsCount) {
  struct {
    zelbeam_grid_t grid;
    int nx, ny;
  } cases[] = {
      {{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01}, 41, 41},
      {{0, 1, 0, 0.5, 1, 0.3}, 4, 3},      // round(4.33) and round(2.67)
      {{0, 0.75, 0, 1.25, 1, 0.5}, 2, 4},  // round(2.5) is 2, round(3.5) is 4: half to even
      {{1, 1, 2, 2, 1, 0.1}, 1, 1},
  };
  for (const auto &c : cases) {
    int nx = 0, ny = 0;
    zelbeam_error err = -1;
    // The return value is the point count, nx * ny.
    EXPECT_EQ(zelbeam_grid_shape(&c.grid, &nx, &ny, &err), c.nx * c.ny);
    EXPECT_EQ(err, ZELBEAM_OK);
    EXPECT_EQ(nx, c.nx);
    EXPECT_EQ(ny, c.ny);
  }
}

TEST(Maps, SignalsAndBandsAreChecked) {
  Rig rig;
  zelbeam_error err = -1;
  Beam beam = rig.create(&err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // Filled with 1.0 so the finiteness check after the loop covers points a failed call might have
  // written.
  std::vector<double> map(zelbeam_map_size(beam.get(), nullptr, nullptr, &err), 1.0);
  struct {
    const char *what;
    size_t frames;
    int channels;
    double freq;
    int band;
    int code;
  } cases[] = {
      {"fine", 4096, Rig::mics, 4000, ZELBEAM_BAND_THIRD, ZELBEAM_OK},
      {"top bin", 4096, Rig::mics, 22049, ZELBEAM_BAND_BIN, ZELBEAM_OK},
      {"too few channels", 4096, Rig::mics - 1, 4000, ZELBEAM_BAND_THIRD, ZELBEAM_ECHANNELS},
      {"shorter than a block", 1023, Rig::mics, 4000, ZELBEAM_BAND_THIRD, ZELBEAM_ESHORT},
      {"0 Hz", 4096, Rig::mics, 0, ZELBEAM_BAND_THIRD, ZELBEAM_EFREQ},
      {"negative", 4096, Rig::mics, -1000, ZELBEAM_BAND_THIRD, ZELBEAM_EFREQ},
      {"Nyquist", 4096, Rig::mics, 22050, ZELBEAM_BAND_BIN, ZELBEAM_EFREQ},
      {"nan", 4096, Rig::mics, nan, ZELBEAM_BAND_BIN, ZELBEAM_EFREQ},
      {"band 2", 4096, Rig::mics, 4000, 2, ZELBEAM_EBAND},
      {"third octave between two bins", 4096, Rig::mics, 30, ZELBEAM_BAND_THIRD, ZELBEAM_EBAND},
  };
  // The status is not reset here; each call must write its own code.
  for (const auto &c : cases) {
    zelbeam_map_signal(beam.get(), rig.signal.data(), c.frames, c.channels, c.freq, c.band,
                       map.data(), nullptr, &err);
    EXPECT_EQ(err, c.code) << c.what << ": " << zelbeam_err_name(err);
  }
  // Refused maps must not have written NaN or infinity into the output.
  for (double v : map) EXPECT_TRUE(std::isfinite(v));
  // Nothing has been pushed, so there is no live data to map.
  zelbeam_live_map(beam.get(), 4000, ZELBEAM_BAND_THIRD, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_ENODATA);
  // A push with one channel too many is refused and forms no blocks.
  zelbeam_push(beam.get(), rig.signal.data(), 4096, Rig::mics + 1, &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNELS);
  EXPECT_EQ(zelbeam_live_blocks(beam.get(), &err), 0);
  // Zero, one frame short of a block, above the maximum, and NaN are all refused.
  for (double seconds : {0.0, 1023 / 44100.0, 2.5, nan}) {
    zelbeam_set_window(beam.get(), seconds, &err);
    EXPECT_EQ(err, ZELBEAM_EWINDOW) << seconds;
  }
  // A null beamformer is reported as ZELBEAM_ENULL.
  zelbeam_map_signal(nullptr, rig.signal.data(), 4096, Rig::mics, 4000, 3, map.data(), nullptr,
                     &err);
  EXPECT_EQ(err, ZELBEAM_ENULL);
  // A null output pointer is reported as ZELBEAM_ENULL.
  zelbeam_map_signal(beam.get(), rig.signal.data(), 4096, Rig::mics, 4000, 3, nullptr, nullptr,
                     &err);
  EXPECT_EQ(err, ZELBEAM_ENULL);
}

// Left-out channels are read and ignored: the map equals one from a geometry and data without
// them, even when they carry NaN.
TEST(Maps, LeftOutChannelsAreIgnored) {
  Rig rig;
  zelbeam_error err = -1;
  // Channels 2 and 5 are left out of the 8.
  const int out[] = {2, 5};
  zelbeam_geometry_leave_out(rig.geometry.get(), out, 2, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  std::vector<double> x, y, z;
  std::vector<float> kept;
  const size_t frames = rig.signal.size() / Rig::mics;
  // Collects the six kept positions in channel order, to build a geometry without the left-out
  // channels.
  for (int m = 0; m < Rig::mics; ++m) {
    if (m == 2 || m == 5) continue;
    double xyz[3];
    zelbeam_geometry_position(rig.geometry.get(), m, xyz, &err);
    x.push_back(xyz[0]), y.push_back(xyz[1]), z.push_back(xyz[2]);
  }
  // The left-out columns become NaN and the others are copied frame by frame, so kept is the same
  // signal interleaved over 6 channels.
  for (size_t f = 0; f < frames; ++f) {
    for (int m = 0; m < Rig::mics; ++m) {
      if (m == 2 || m == 5) {
        rig.signal[f * Rig::mics + m] = std::numeric_limits<float>::quiet_NaN();
      } else {
        kept.push_back(rig.signal[f * Rig::mics + m]);
      }
    }
  }
  // Created after the leave-out, so this beamformer uses the six active channels.
  Beam with_left_out = rig.create(&err);
  ASSERT_EQ(err, ZELBEAM_OK);
  Geometry smaller(zelbeam_geometry_from_arrays(x.data(), y.data(), z.data(), 6, &err),
                   &zelbeam_geometry_free);
  Beam without(zelbeam_create(smaller.get(), &rig.grid, &rig.settings, &err), &zelbeam_delete);
  ASSERT_EQ(err, ZELBEAM_OK);
  // 25 points, the size of the Rig's grid.
  std::vector<double> a(25), b(25), live(25);
  zelbeam_map_signal(with_left_out.get(), rig.signal.data(), frames, Rig::mics, 2000,
                     ZELBEAM_BAND_OCTAVE, a.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  zelbeam_map_signal(without.get(), kept.data(), frames, 6, 2000, ZELBEAM_BAND_OCTAVE, b.data(),
                     nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // The same 8-channel data, NaN columns included, is pushed live; the live map only has to be
  // finite.
  zelbeam_push(with_left_out.get(), rig.signal.data(), frames, Rig::mics, &err);
  zelbeam_live_map(with_left_out.get(), 2000, ZELBEAM_BAND_OCTAVE, live.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  for (size_t g = 0; g < a.size(); ++g) {
    EXPECT_TRUE(std::isfinite(a[g]));
    // Near equality: the map with channels left out must equal the 6-channel map within 1e-9.
    EXPECT_NEAR(a[g], b[g], 1e-9);
    EXPECT_TRUE(std::isfinite(live[g]));
  }
}

// acoular divides by K = V*T/N - V + 1 even when the blocks do not tile the signal: 6000 frames
// of 1024-point blocks at 50 % hold 10 blocks and K = 10.71875. The live window divides by the
// blocks it holds.
TEST(Maps, RaggedSignalIsAveragedWithAcoularsK) {
  // 1024-frame blocks at 50 % fit 10 times in 6000 frames, since (6000 - 1024) / 512 + 1 is 10.
  Rig rig(6000);
  // A window of 1 s holds all 10 blocks of the 6000 frames.
  rig.settings.window = 1.0;
  zelbeam_error err = -1;
  Beam beam = rig.create(&err);
  std::vector<double> whole(25), live(25);
  zelbeam_map_signal(beam.get(), rig.signal.data(), 6000, Rig::mics, 4000, ZELBEAM_BAND_THIRD,
                     whole.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  zelbeam_push(beam.get(), rig.signal.data(), 6000, Rig::mics, &err);
  EXPECT_EQ(zelbeam_live_blocks(beam.get(), &err), 10);
  zelbeam_live_map(beam.get(), 4000, ZELBEAM_BAND_THIRD, live.data(), nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // The whole-signal map divides by 10.71875 and the live map by 10, so the whole-signal levels
  // sit about 0.30 dB lower.
  const double shift = 10 * std::log10(10 / 10.71875);
  for (size_t g = 0; g < whole.size(); ++g) {
    // Points at -300 or below are left out of the comparison.
    if (whole[g] > -300) {
      EXPECT_NEAR(whole[g], live[g] + shift, 1e-4) << g;
    }
  }
}

TEST(Status, EveryCodeHasANameAndAText) {
  // Every code from 0 below ZELBEAM_ERRNO_COUNT must have its own name and text.
  for (int code = 0; code < ZELBEAM_ERRNO_COUNT; ++code) {
    EXPECT_STRNE(zelbeam_err_name(code), "unknown");
    EXPECT_STRNE(zelbeam_strerror(code), "unknown error");
  }
  EXPECT_STREQ(zelbeam_err_name(ZELBEAM_EGRID), "EGRID");
  // Codes outside that range get the fallback strings.
  EXPECT_STREQ(zelbeam_strerror(ZELBEAM_ERRNO_COUNT), "unknown error");
  EXPECT_STREQ(zelbeam_err_name(-1), "unknown");
}

// Programs take bands and steerings by the library's names, so each name must lead back to its
// code, and command-line spellings with hyphens must too.
TEST(Names, BandsSteeringsAndMethodsRoundTrip) {
  for (int band : {ZELBEAM_BAND_BIN, ZELBEAM_BAND_OCTAVE, ZELBEAM_BAND_THIRD}) {
    ASSERT_NE(zelbeam_band_name(band), nullptr);
    EXPECT_EQ(zelbeam_band_code(zelbeam_band_name(band)), band);
  }
  // Steering codes are taken to run without gaps from CLASSIC to TRUE_LOCATION, and methods from
  // CONVENTIONAL to FUNCTIONAL.
  for (int steer = ZELBEAM_STEER_CLASSIC; steer <= ZELBEAM_STEER_TRUE_LOCATION; ++steer) {
    ASSERT_NE(zelbeam_steer_name(steer), nullptr);
    EXPECT_EQ(zelbeam_steer_code(zelbeam_steer_name(steer)), steer);
  }
  for (int method = ZELBEAM_METHOD_CONVENTIONAL; method <= ZELBEAM_METHOD_FUNCTIONAL; ++method) {
    ASSERT_NE(zelbeam_method_name(method), nullptr);
    EXPECT_EQ(zelbeam_method_code(zelbeam_method_name(method)), method);
  }
  EXPECT_EQ(zelbeam_method_code("orthogonal"), ZELBEAM_METHOD_ORTHOGONAL);
  EXPECT_EQ(zelbeam_method_name(ZELBEAM_METHOD_FUNCTIONAL + 1), nullptr);
  // The hyphenated spelling is accepted as the steering's name.
  EXPECT_EQ(zelbeam_steer_code("true-level"), ZELBEAM_STEER_TRUE_LEVEL);
  // An unknown name and a null name both give -1.
  EXPECT_EQ(zelbeam_band_code("fifth"), -1);
  EXPECT_EQ(zelbeam_band_code(nullptr), -1);
  // The codes 2 and 4 have no name, matching the "band 2" and "steer 4" cases that are refused.
  EXPECT_EQ(zelbeam_band_name(2), nullptr);
  EXPECT_EQ(zelbeam_steer_name(4), nullptr);
  EXPECT_STRNE(zelbeam_version(), "");
}

}  // namespace

namespace {

// Sized for the Rig's 25-point grid.
std::vector<double> live_map(zelbeam_t *beam, double freq, int band) {
  std::vector<double> map(25);
  zelbeam_error err = -1;
  zelbeam_live_map(beam, freq, band, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  return map;
}

// A new band or window is computed from the frames held: the map equals that of a beamformer
// that saw the same frames and was asked for that band and window from the start. The fresh
// beamformer's first map, over many blocks at once, goes through the window's cross-spectral
// matrix, the changed one's through per-block powers: the two agree to single precision.
TEST(Live, BandAndWindowChangesRebuildFromTheFramesHeld) {
  // 20000 frames, enough for many blocks in the default window.
  Rig rig(20000);
  zelbeam_error err = -1;
  Beam beam = rig.create(&err);
  zelbeam_push(beam.get(), rig.signal.data(), 20000, Rig::mics, &err);
  (void)live_map(beam.get(), 4000, ZELBEAM_BAND_THIRD);
  // Mapped after a map of another band, so this band is computed from the frames already held.
  const std::vector<double> changed_band = live_map(beam.get(), 2000, ZELBEAM_BAND_OCTAVE);
  // The window shrinks after frames are held, so the next map must rebuild from those frames.
  zelbeam_set_window(beam.get(), 0.1, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  const std::vector<double> changed_window = live_map(beam.get(), 2000, ZELBEAM_BAND_OCTAVE);

  Beam fresh = rig.create(&err);
  zelbeam_push(fresh.get(), rig.signal.data(), 20000, Rig::mics, &err);
  const std::vector<double> band = live_map(fresh.get(), 2000, ZELBEAM_BAND_OCTAVE);
  // Only the window changes, so short_window differs from fresh in nothing else.
  rig.settings.window = 0.1;
  Beam short_window = rig.create(&err);
  zelbeam_push(short_window.get(), rig.signal.data(), 20000, Rig::mics, &err);
  // 0.1 s is 4410 frames at 44100 Hz, and 1024-frame blocks every 512 frames fit in it 7 times.
  EXPECT_EQ(zelbeam_live_blocks(short_window.get(), &err), 7);
  const std::vector<double> window = live_map(short_window.get(), 2000, ZELBEAM_BAND_OCTAVE);
  for (size_t g = 0; g < band.size(); ++g) {
    // Within 1e-4, the single precision named above, between the two ways of computing the same
    // map.
    EXPECT_NEAR(changed_band[g], band[g], 1e-4);
    EXPECT_NEAR(changed_window[g], window[g], 1e-4);
  }
  // A reset drops every block, and a live map then has no data to use.
  zelbeam_reset(beam.get(), &err);
  EXPECT_EQ(zelbeam_live_blocks(beam.get(), &err), 0);
  std::vector<double> map(25);
  zelbeam_live_map(beam.get(), 2000, ZELBEAM_BAND_OCTAVE, map.data(), nullptr, &err);
  EXPECT_EQ(err, ZELBEAM_ENODATA);
}

}  // namespace
