// The picture's geometry in memory: the pinhole projection for known calibrations, the map
// plane's homography, calibration requests and files, the status's picture fields, the picture
// frame and the frame-rate limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "api.h"
#include "projection.h"
#include "routes.h"
#include "video.h"

namespace zelcamera {
namespace {

using nlohmann::json;

double tan_deg(double degrees) {
  return std::tan(degrees * std::numbers::pi / 180);
}

// The plain formula for an unturned camera: u = W/2 + f (x - dx) / d, v = H/2 - f (y - dy) / d.
Pixel pinhole(const Viewpoint &v, double x, double y, double z) {
  // f is the focal length in pixels. With hfov 60 and width 640, f = 320 / tan 30° ≈ 554.3. So
  // (0.1, -0.05, -0.3) at depth 0.3 lands at u ≈ 320 + 184.8 = 504.8 and v ≈ 240 + 92.4 = 332.4.
  const Calibration &c = v.calibration;
  const double f = (v.width / 2.0) / tan_deg(c.hfov / 2);
  // Depth is taken as a distance, so the formula serves a grid on either side of the camera.
  const double d = std::fabs(z - c.dz);
  return {v.width / 2.0 + f * (x - c.dx) / d, v.height / 2.0 - f * (y - c.dy) / d};
}

// With no turns, project must match pinhole within 1e-9. The cases cover offsets, fields of view
// from 2° to 120°, grids on both sides of the camera, and a point off the grid's plane.
TEST(Project, UnturnedCameraFollowsThePinholeFormula) {
  struct Case {
    Calibration c;
    int width, height;
    double grid_z;
    double x, y, z;
  } cases[] = {
      {{}, 640, 480, -0.3, 0.10, -0.05, -0.3},
      {{}, 640, 480, -0.3, 0, 0, -0.3},
      {{90, 0, 0, 0, 0, 0, 0}, 1280, 720, 1.0, -0.4, 0.2, 1.0},
      {{45, 0.05, -0.02, 0.01, 0, 0, 0}, 640, 480, -1.0, 0.1, 0.1, -1.0},
      {{120, -0.1, 0.1, -0.2, 0, 0, 0}, 800, 600, 2.0, 0.3, -0.3, 1.5},  // off the grid's plane
      {{2, 0, 0, 0, 0, 0, 0}, 640, 480, 5.0, 0.001, 0.001, 5.0},
  };
  for (const Case &c : cases) {
    const Viewpoint view{c.c, c.width, c.height, c.grid_z};
    const auto got = project(view, c.x, c.y, c.z);
    ASSERT_TRUE(got) << c.x << "," << c.y << "," << c.z;
    const Pixel want = pinhole(view, c.x, c.y, c.z);
    EXPECT_NEAR((*got)[0], want[0], 1e-9);
    EXPECT_NEAR((*got)[1], want[1], 1e-9);
  }
}

// Each case turns the camera and checks where a known point lands. Since (tan 20°, 0, -1) sits on
// the axis after a 20° yaw, a positive yaw turns toward +x.
TEST(Project, TurnsAreYawThenPitchThenRollAboutTheCamerasOwnAxes) {
  const int w = 640, h = 480;
  // The focal length for a 60° field at width 640 is about 554.3 pixels.
  const double f = 320 / tan_deg(30);  // hfov 60
  struct Case {
    const char *what;
    double yaw, pitch, roll;
    double x, y, z;  // the grid's plane is z = -1, the camera at the origin
    double u, v;
  } cases[] = {
      {"yaw right: a point ahead moves left", 10, 0, 0, 0, 0, -1, 320 - f * tan_deg(10), 240},
      {"pitch up: a point ahead moves down", 0, 10, 0, 0, 0, -1, 320, 240 + f * tan_deg(10)},
      {"roll clockwise: right goes up", 0, 0, 90, 0.1, 0, -1, 320, 240 - f * 0.1},
      {"roll leaves the centre", 0, 0, 37, 0, 0, -1, 320, 240},
      {"yawed axis lands at the centre", 20, 0, 0, tan_deg(20), 0, -1, 320, 240},
      // After a yaw of 30 and a pitch of 20 the viewing axis is (cos20 sin30, sin20, cos20 cos30).
      {"yaw then pitch", 30, 20, 0, std::cos(std::numbers::pi / 9) * 0.5,
       std::sin(std::numbers::pi / 9),
       -std::cos(std::numbers::pi / 9) * std::cos(std::numbers::pi / 6), 320, 240},
  };
  for (const Case &c : cases) {
    // Calibration values come in the order hfov, dx, dy, dz, yaw, pitch, roll. With zero offsets
    // the camera sits at the origin.
    const Viewpoint view{{60, 0, 0, 0, c.yaw, c.pitch, c.roll}, w, h, -1};
    const auto got = project(view, c.x, c.y, c.z);
    ASSERT_TRUE(got) << c.what;
    EXPECT_NEAR((*got)[0], c.u, 1e-6) << c.what;
    EXPECT_NEAR((*got)[1], c.v, 1e-6) << c.what;
  }
  // The other order of the same two turns points elsewhere.
  const Viewpoint swapped{{60, 0, 0, 0, 30, 20, 0}, w, h, -1};
  const auto other = project(swapped, std::sin(std::numbers::pi / 6),
                             std::sin(std::numbers::pi / 9) * std::cos(std::numbers::pi / 6),
                             -std::cos(std::numbers::pi / 6) * std::cos(std::numbers::pi / 9));
  ASSERT_TRUE(other);
  // Landing more than 5 pixels from the centre, rather than on it, shows the difference.
  EXPECT_GT(std::hypot((*other)[0] - 320, (*other)[1] - 240), 5);
}

// project gives no pixel for a point behind the camera, for one in the camera's own plane, or for
// a grid point once the camera is yawed 180°.
TEST(Project, PointsBehindTheCameraHaveNoPixel) {
  const Viewpoint ahead{{}, 640, 480, -1};
  EXPECT_FALSE(project(ahead, 0, 0, 0.5));  // the camera looks toward -z
  EXPECT_FALSE(project(ahead, 0.1, 0, 0));  // in the camera's own plane
  const Viewpoint turned_away{{60, 0, 0, 0, 180, 0, 0}, 640, 480, -1};
  EXPECT_FALSE(project(turned_away, 0, 0, -1));
}

// The homography is nine numbers row by row. It takes a grid-plane point (x, y) to a pixel after
// division by the third row. It must agree with project within 1e-9 at nine points per viewpoint,
// and a zero-sized picture yields none.
TEST(PlaneHomography, AgreesWithTheProjectionOnTheGridsPlane) {
  const Viewpoint views[] = {
      {{}, 640, 480, -0.3},
      {{75, 0.02, -0.03, 0.05, 5, -3, 2}, 1280, 720, 1.0},
      {{50, 0, 0.1, -0.1, -20, 10, -45}, 640, 480, -1.5},
  };
  for (const Viewpoint &v : views) {
    const auto h = plane_homography(v);
    ASSERT_TRUE(h);
    for (double x : {-0.3, 0.0, 0.17}) {
      for (double y : {-0.2, 0.05, 0.3}) {
        const auto p = project(v, x, y, v.grid_z);
        ASSERT_TRUE(p);
        const auto &m = *h;
        const double w = m[6] * x + m[7] * y + m[8];
        ASSERT_GT(w, 0);
        EXPECT_NEAR((m[0] * x + m[1] * y + m[2]) / w, (*p)[0], 1e-9);
        EXPECT_NEAR((m[3] * x + m[4] * y + m[5]) / w, (*p)[1], 1e-9);
      }
    }
  }
  EXPECT_FALSE(plane_homography(Viewpoint{{}, 0, 0, -1}));  // no picture yet
}

// Each body is merged over a calibration with dy set to 0.2 and the grid's plane at z = -1. A
// refused body must leave the calibration exactly as it was, and its reason must name the
// offending part. A camera at dz = -1, on the grid's plane, is refused.
TEST(MergeCalibration, AcceptsAnySubsetAndRefusesBadValuesUnchanged) {
  struct Case {
    const char *body;
    bool accepted;
    const char *reason_part;
  } cases[] = {
      {R"({"hfov": 60, "dx": 0, "dy": 0, "dz": 0, "yaw": 0, "pitch": 0, "roll": 0})", true, ""},
      {R"({"hfov": 90})", true, ""},
      {R"({"dx": 0.05, "roll": -3})", true, ""},
      {R"({})", true, ""},
      {R"({"hfov": 1})", false, "hfov"},
      {R"({"hfov": 179})", false, "hfov"},
      {R"({"hfov": 0.5})", false, "hfov"},
      {R"({"hfov": 200, "dx": 0.1})", false, "hfov"},
      {R"({"hfov": "wide"})", false, "number"},
      {R"({"dx": null})", false, "number"},
      {R"({"dz": -1})", false, "plane"},  // the grid's plane below
      {R"({"zoom": 2})", false, "unknown calibration value 'zoom'"},
      {R"([60])", false, "object"},
      {R"({"dx": 1e999})", false, ""},
      {"{", false, "JSON"},
  };
  for (const Case &c : cases) {
    Calibration cal;
    cal.dy = 0.2;
    const std::string why = merge_calibration(c.body, -1, &cal);
    EXPECT_EQ(why.empty(), c.accepted) << c.body << ": " << why;
    EXPECT_NE(why.find(c.reason_part), std::string::npos) << c.body << ": " << why;
    if (!c.accepted) {
      // This is the default with dy set to 0.2, so the default hfov is 60 and every other value is
      // 0.
      EXPECT_EQ(cal, (Calibration{60, 0, 0.2, 0, 0, 0, 0})) << c.body;
    }
  }
  Calibration cal;
  ASSERT_EQ(merge_calibration(R"({"dx": 0.05, "roll": -3})", -1, &cal), "");
  // Values the body leaves out keep their defaults.
  EXPECT_EQ(cal, (Calibration{60, 0.05, 0, 0, 0, 0, -3}));
}

// An absent file reads as the default without error. An out-of-range hfov is refused with a reason
// naming the path and leaves the read value as it was. Writing into a missing folder fails with a
// reason.
TEST(CalibrationFile, WrittenWholeAndReadBackAbsentMeansDefault) {
  const std::string path = ::testing::TempDir() + "zelcamera-calibration.json";
  std::remove(path.c_str());
  Calibration read;
  EXPECT_EQ(read_calibration(path, -1, &read), "");  // absent: the default, written later
  EXPECT_EQ(read, Calibration{});
  const Calibration wrote{72.5, 0.01, -0.02, 0.03, 1, 2, 3};
  ASSERT_EQ(write_calibration(path, wrote), "");
  ASSERT_EQ(read_calibration(path, -1, &read), "");
  EXPECT_EQ(read, wrote);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read.
  std::ofstream(path) << R"({"hfov": 500})";
  EXPECT_NE(read_calibration(path, -1, &read).find(path), std::string::npos);
  EXPECT_EQ(read, wrote);
  std::remove(path.c_str());
  EXPECT_NE(write_calibration("/nonexistent-folder/c.json", wrote), "");
}

// take_calibration moves the "calibration" key out of a settings body. Without that key, even for
// text that is not a JSON object, the engine text is the body as given and no calibration comes
// out. A calibration that is not an object is refused.
TEST(TakeCalibration, SplitsItFromTheEngineSettings) {
  std::string engine;
  std::optional<std::string> calibration;
  ASSERT_EQ(
      take_calibration(R"({"freq": 2000, "calibration": {"hfov": 70}})", &engine, &calibration),
      "");
  EXPECT_EQ(json::parse(engine), json::parse(R"({"freq": 2000})"));
  ASSERT_TRUE(calibration);
  EXPECT_EQ(json::parse(*calibration), json::parse(R"({"hfov": 70})"));
  for (const char *as_is : {R"({"freq": 2000})", "not json", "[1]"}) {
    ASSERT_EQ(take_calibration(as_is, &engine, &calibration), "");
    EXPECT_EQ(engine, as_is);
    EXPECT_FALSE(calibration);
  }
  EXPECT_NE(take_calibration(R"({"calibration": 60})", &engine, &calibration), "");
}

// A fake backend: check_calibration merges the text over the held calibration and set_calibration
// stores it. The engine refuses any body containing "refuse" and counts every call.
class CalibratedBackend : public Backend {
 public:
  Status current_status() override { return Status{}; }
  bool latest_map(std::vector<double> *, int *, int *) override { return false; }
  std::string change_settings(const std::string &body, LiveSettings *now) override {
    ++engine_calls;
    if (body.find("refuse") != std::string::npos) return "refused by the engine";
    *now = LiveSettings{};
    return "";
  }
  std::string geometry() override { return "{}"; }
  Calibration calibration() override { return held; }
  std::string check_calibration(const std::string &text, Calibration *merged) override {
    *merged = held;
    return merge_calibration(text, -1, merged);
  }
  std::string set_calibration(const Calibration &c) override {
    held = c;
    return "";
  }
  Calibration held;
  int engine_calls = 0;
};

// Later refusals must leave hfov 80 and yaw 2 as they were. A bad calibration is refused before
// the engine is asked. An engine refusal after a good calibration still keeps set_calibration from
// running.
TEST(Route, CalibrationIsAppliedOnlyWhenEveryPartOfTheRequestIsAccepted) {
  CalibratedBackend b;
  Response r = route(&b, "POST", "/api/settings", R"({"calibration": {"hfov": 80, "yaw": 2}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["calibration"]["hfov"], 80);
  EXPECT_EQ(b.held.yaw, 2);
  struct Case {
    const char *body;
    int engine_calls;  // the engine is asked only once the calibration is fine
  } refused[] = {
      {R"({"calibration": {"hfov": 179.5}})", 0},
      {R"({"calibration": {"dx": "left"}})", 0},
      {R"({"calibration": [1]})", 0},
      {R"({"calibration": {"hfov": 50}, "freq": "refuse"})", 1},
  };
  for (const Case &c : refused) {
    b.engine_calls = 0;
    r = route(&b, "POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << c.body;
    EXPECT_EQ(b.engine_calls, c.engine_calls) << c.body;
    EXPECT_EQ(b.held, (Calibration{80, 0, 0, 0, 2, 0, 0})) << c.body;
  }
}

// Without a video, video and peak_pixel are null. A video without a size gives neither pixel nor
// homography. At 640 × 480 the peak's pixel matches pinhole under the default calibration.
TEST(StatusJson, PictureFieldsOnlyWithAVideoAndPeakPixelFromTheCalibration) {
  Status s;
  s.grid = zelbeam_grid_t{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
  s.have_map = true;
  s.peak = Peak{0.10, -0.05, -0.3, 50};
  json doc = json::parse(status_json(s));
  EXPECT_TRUE(doc["video"].is_null());
  EXPECT_TRUE(doc["peak_pixel"].is_null());
  EXPECT_EQ(doc["calibration"]["hfov"], 60);

  VideoState v;
  v.state = "lost";
  v.reason = "v4l2src: Cannot identify device '/dev/video9'.";
  s.video = v;  // lost before the first picture: no size, no pixel
  doc = json::parse(status_json(s));
  EXPECT_EQ(doc["video"]["state"], "lost");
  EXPECT_EQ(doc["video"]["reason"], v.reason);
  EXPECT_TRUE(doc["video"]["homography"].is_null());
  EXPECT_TRUE(doc["peak_pixel"].is_null());

  s.video->width = 640;
  s.video->height = 480;
  s.video->state = "playing";
  doc = json::parse(status_json(s));
  const Pixel want = pinhole(Viewpoint{{}, 640, 480, -0.3}, 0.10, -0.05, -0.3);
  EXPECT_NEAR(doc["peak_pixel"][0].get<double>(), want[0], 1e-9);
  EXPECT_NEAR(doc["peak_pixel"][1].get<double>(), want[1], 1e-9);
  EXPECT_EQ(doc["video"]["homography"].size(), 9u);
}

// The frame is the magic "ZJPG", then width, height and sequence as 32-bit words from offset 4. A
// double time follows at 16, and the JPEG bytes are copied unchanged after kPictureHeaderBytes.
TEST(EncodePicture, HeaderCarriesSizeSequenceAndTimeBeforeTheJpeg) {
  const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  const std::string f = encode_picture(640, 480, 7, 1.25, jpeg, sizeof jpeg);
  ASSERT_EQ(f.size(), kPictureHeaderBytes + sizeof jpeg);
  EXPECT_EQ(f.substr(0, 4), "ZJPG");
  uint32_t u[3];
  double t;
  std::memcpy(u, f.data() + 4, sizeof u);
  std::memcpy(&t, f.data() + 16, sizeof t);
  EXPECT_EQ(u[0], 640u);
  EXPECT_EQ(u[1], 480u);
  EXPECT_EQ(u[2], 7u);
  EXPECT_EQ(t, 1.25);
  EXPECT_EQ(0, std::memcmp(f.data() + kPictureHeaderBytes, jpeg, sizeof jpeg));
}

// Ten seconds of frames at each source rate go through a limiter set to 30. Faster sources are
// held to about 30 per second, while 15 and 25 per second keep about their own rate despite
// jitter.
TEST(RateLimiter, KeepsAtMostThirtyAndLosesNoneOfASlowerSource) {
  struct Case {
    double source_rate;
    double jitter;  // each frame's time off its slot, alternating sign, seconds
    double kept_min, kept_max;
  } cases[] = {
      {30, 0, 29.5, 30.5}, {30, 0.006, 29.5, 30.5}, {25, 0.004, 24.5, 25.5}, {60, 0, 29.5, 30.5},
      {100, 0, 29, 30.5},  {40, 0.002, 29, 30.5},   {15, 0.01, 14.5, 15.5},
  };
  for (const Case &c : cases) {
    RateLimiter limiter(30);
    int kept = 0;
    // Ten seconds' worth means 300 frames at 30 per second and 1000 at 100.
    const int frames = static_cast<int>(10 * c.source_rate);
    for (int k = 0; k < frames; ++k) {
      // Times start at 100. Even frames come jitter early and odd ones jitter late.
      const double t = 100 + k / c.source_rate + (k % 2 ? c.jitter : -c.jitter);
      kept += limiter.admit(t) ? 1 : 0;
    }
    // Dividing by the ten seconds gives the kept rate per second.
    EXPECT_GE(kept / 10.0, c.kept_min) << c.source_rate << " with jitter " << c.jitter;
    EXPECT_LE(kept / 10.0, c.kept_max) << c.source_rate << " with jitter " << c.jitter;
  }
}

}  // namespace
}  // namespace zelcamera
