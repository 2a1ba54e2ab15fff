// Listening in the camera, in memory: the "listen" setting and the clip query, the PCM frame and
// the clip's WAV, the pages' reports, the routes' answers, the frame history, and the live core
// fed with frames directly (no array): what the pages receive, what a clip holds, gaps and pauses.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "audio.h"
#include "audio_api.h"
#include "routes.h"

namespace zelcamera {
namespace {

using nlohmann::json;

// Each case runs parse_listen on one JSON value. An accepted value must set the matching kind, and
// a refused one must leave the target as it was. Only three numbers in an array, the lowercase
// string "peak" and null get through. Other array lengths, strings or nulls inside the array,
// other letter case, booleans, objects and bare numbers are refused.
TEST(ParseListen, PointPeakOrNullAndNothingElse) {
  struct Case {
    const char *value;
    bool accepted;
    ListenTarget::Kind kind;
  } cases[] = {
      {"[0.1, -0.05, -0.3]", true, ListenTarget::kPoint},
      {"[1, 2, 3]", true, ListenTarget::kPoint},
      {"\"peak\"", true, ListenTarget::kPeak},
      {"null", true, ListenTarget::kOff},
      {"[0.1, -0.05]", false, {}},
      {"[0.1, -0.05, -0.3, 1]", false, {}},
      {"[\"0.1\", 0, 0]", false, {}},
      {"[null, 0, 0]", false, {}},
      {"\"Peak\"", false, {}},
      {"true", false, {}},
      {"{\"x\": 1}", false, {}},
      {"5", false, {}},
  };
  for (const Case &c : cases) {
    ListenTarget t;
    // The sentinel 42 in xyz[0] shows that a refusal left the target untouched, since no refused
    // case carries 42 there.
    t.xyz[0] = 42;
    const std::string why = parse_listen(json::parse(c.value), &t);
    // An empty reason means accepted.
    EXPECT_EQ(why.empty(), c.accepted) << c.value << ": " << why;
    if (c.accepted) {
      EXPECT_EQ(t.kind, c.kind) << c.value;
    } else {
      EXPECT_EQ(t.xyz[0], 42) << c.value;  // untouched
    }
  }
  ListenTarget t;
  ASSERT_EQ(parse_listen(json::parse("[0.1, -0.05, -0.3]"), &t), "");
  // An accepted point turns back into the same JSON array, which is what the settings reply
  // echoes.
  EXPECT_EQ(listen_target_json(t), json::parse("[0.1, -0.05, -0.3]"));
  // Out of double range: either the parser refuses it or the point is refused as not finite.
  const json huge = json::parse("[1e999, 0, 0]", nullptr, false);
  EXPECT_TRUE(huge.is_discarded() || !parse_listen(huge, &t).empty());
}

// split_listen lifts the "listen" key out of a settings body and parses it into target. It leaves
// the remaining keys as JSON text in rest for the engine's settings.
TEST(SplitListen, TakesListenOutAndPassesTheRestOn) {
  SplitSettings s = split_listen(R"({"freq": 2000, "listen": "peak"})");
  EXPECT_TRUE(s.has_listen);
  EXPECT_EQ(s.why, "");
  EXPECT_EQ(s.target.kind, ListenTarget::kPeak);
  EXPECT_EQ(json::parse(s.rest), json::parse(R"({"freq": 2000})"));

  // A present but malformed listen still sets has_listen, with the reason in why, so the route can
  // refuse the whole request.
  s = split_listen(R"({"listen": [1, 2]})");
  EXPECT_TRUE(s.has_listen);
  EXPECT_NE(s.why, "");

  // Without a listen key, rest is the body byte for byte, even when the body is not JSON, not an
  // object, or empty.
  for (const char *body : {R"({"freq": 2000})", "not json", "[1, 2]", ""}) {
    s = split_listen(body);
    EXPECT_FALSE(s.has_listen) << body;
    EXPECT_EQ(s.rest, body);  // judged by the other settings as it came
  }
}

// When seconds is absent it defaults to 2, and it must be above 0 and at most 10. Parameters may
// come in any order, percent-escapes are decoded and a trailing & is tolerated. Refused values are
// those with a space, trailing text, no value, a bad escape or a non-finite number, and so are
// unknown names.
TEST(ParseClipQuery, NeedsThePointAndSecondsUpToTen) {
  struct Case {
    const char *query;
    bool accepted;
    double seconds;
    const char *reason_part;
  } cases[] = {
      {"x=0.1&y=-0.05&z=-0.3", true, 2, ""},
      {"x=0.1&y=-0.05&z=-0.3&seconds=10", true, 10, ""},
      {"seconds=0.5&z=-0.3&y=-0.05&x=0.1", true, 0.5, ""},
      {"x=0.1&y=-0.05&z=%2D0.3&", true, 2, ""},
      {"x=0.1&y=-0.05&z=-0.3&seconds=10.01", false, 0, "seconds"},
      {"x=0.1&y=-0.05&z=-0.3&seconds=0", false, 0, "seconds"},
      {"x=0.1&y=-0.05&z=-0.3&seconds=-1", false, 0, "seconds"},
      {"x=0.1&y=-0.05&z=-0.3&seconds=nan", false, 0, "seconds"},
      {"x=0.1&y=-0.05&z=-0.3&seconds=", false, 0, "seconds"},
      {"x=inf&y=-0.05&z=-0.3", false, 0, "x must be a finite number"},
      {"x=1e999&y=-0.05&z=-0.3", false, 0, "x must be a finite number"},
      {"x=0.1abc&y=-0.05&z=-0.3", false, 0, "x must be"},
      {"x= 0.1&y=-0.05&z=-0.3", false, 0, "x must be"},
      {"x=0.1&y=-0.05", false, 0, "x, y and z"},
      {"", false, 0, "x, y and z"},
      {"x&y=1&z=1", false, 0, "needs a value"},
      {"x=%zz&y=1&z=1", false, 0, "needs a value"},
      {"x=1&y=1&z=1&colour=red", false, 0, "unknown parameter 'colour'"},
  };
  for (const Case &c : cases) {
    ClipRequest r;
    const std::string why = parse_clip_query(c.query, &r);
    EXPECT_EQ(why.empty(), c.accepted) << c.query << ": " << why;
    // find of an empty reason_part returns 0, never npos, so accepted cases pass this check, while
    // refused ones must name the offending part.
    EXPECT_NE(why.find(c.reason_part), std::string::npos) << c.query << ": " << why;
    if (c.accepted) {
      // The comparison is exact, so each parsed text must give the same double as the literal; for
      // example z=%2D0.3 must give exactly -0.3.
      EXPECT_EQ(r.seconds, c.seconds) << c.query;
      EXPECT_EQ(r.xyz[0], 0.1) << c.query;
      EXPECT_EQ(r.xyz[2], -0.3) << c.query;
    }
  }
}

// Reads a T at offset with memcpy rather than a pointer cast, so the offset needs no alignment.
// Values come out in the machine's byte order, and offset + sizeof(T) must lie within bytes.
template <class T>
T at(const std::string &bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The layout checked is the magic "ZPCM", then 32-bit format, rate and sample count at 4, 8 and
// 12. A 64-bit stream position sits at 16 and a double time at 24, followed by the floats from
// kPcmHeaderBytes: 3 × 4 = 12 bytes here.
TEST(EncodePcm, HeaderThenTheSamplesBitForBit) {
  const float samples[] = {0.5f, -1e-30f, 3.25f};
  const std::string bytes = encode_pcm(PcmChunk{44100, 123456789012ull, 1.5e9 + 0.25}, samples, 3);
  ASSERT_EQ(bytes.size(), kPcmHeaderBytes + 12);
  EXPECT_EQ(bytes.substr(0, 4), "ZPCM");
  EXPECT_EQ(at<uint32_t>(bytes, 4), kPcmFloat32);
  EXPECT_EQ(at<uint32_t>(bytes, 8), 44100u);
  EXPECT_EQ(at<uint32_t>(bytes, 12), 3u);
  EXPECT_EQ(at<uint64_t>(bytes, 16), 123456789012ull);
  EXPECT_EQ(at<double>(bytes, 24), 1.5e9 + 0.25);
  for (size_t k = 0; k < 3; ++k) {
    // Comparing bit patterns rather than float values makes the check exact for every sample,
    // including the tiny negative one.
    EXPECT_EQ(std::bit_cast<uint32_t>(at<float>(bytes, kPcmHeaderBytes + 4 * k)),
              std::bit_cast<uint32_t>(samples[k]));
  }
  // A null pointer with zero samples still yields a whole header. The live tests see such an empty
  // frame as the pause when listening stops.
  EXPECT_EQ(encode_pcm(PcmChunk{22050, 7, 0}, nullptr, 0).size(), kPcmHeaderBytes);  // a pause
}

// The WAV is a 44-byte header plus three 4-byte floats. The RIFF size counts everything after its
// first 8 bytes, the format is 3 with one channel, and the byte rate is 22050 × 4 = 88200. It uses
// 32 bits per sample and a data size of 12.
TEST(WavFloatBytes, MonoIeeeFloatAtTheRate) {
  const std::vector<float> samples = {0.25f, -0.5f, 1.0f};
  const std::string wav = wav_float_bytes(samples, 22050);
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(at<uint32_t>(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(at<uint16_t>(wav, 20), 3);  // IEEE float
  EXPECT_EQ(at<uint16_t>(wav, 22), 1);
  EXPECT_EQ(at<uint32_t>(wav, 24), 22050u);
  EXPECT_EQ(at<uint32_t>(wav, 28), 22050u * 4);
  EXPECT_EQ(at<uint16_t>(wav, 34), 32);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(at<uint32_t>(wav, 40), 12u);
  // The data starts at 44, so offset 48 is the second sample.
  EXPECT_EQ(at<float>(wav, 48), -0.5f);
}

// A report carries either counts or play and ack, and the has_ flags say which came. The second
// parse shows that flags from the first do not carry over. A refusal leaves the report unchanged,
// which the sentinel received = 7 checks.
TEST(ParsePageReport, CountsPlayAndAcksOrARefusal) {
  PageReport r;
  ASSERT_EQ(parse_page_report(R"({"received": 44100, "underruns": 2})", &r), "");
  EXPECT_TRUE(r.has_counts);
  EXPECT_FALSE(r.has_play);
  EXPECT_EQ(r.received, 44100u);
  EXPECT_EQ(r.underruns, 2u);
  ASSERT_EQ(parse_page_report(R"({"play": true, "ack": 1700000000.5})", &r), "");
  EXPECT_TRUE(r.has_play && r.play && r.has_ack && !r.has_counts);
  EXPECT_EQ(r.ack, 1700000000.5);
  for (const char *bad : {"", "hello", "[1]", R"({"received": -1})", R"({"underruns": 1.5})",
                          R"({"play": "yes"})", R"({"ack": "now"})"}) {
    r.received = 7;
    EXPECT_NE(parse_page_report(bad, &r), "") << bad;
    EXPECT_EQ(r.received, 7u) << bad;
  }
}

TEST(ListenStatusJson, PagesWithLatencyQuantilesAndNullsForNone) {
  // quantile sorts its input, so {3, 1, 2} has median 2. {0, 10} at 0.99 gives 9.9, a linear blend
  // between neighbours: 0 + 0.99 × 10. No values give NaN.
  EXPECT_DOUBLE_EQ(quantile({3, 1, 2}, 0.5), 2);
  EXPECT_DOUBLE_EQ(quantile({0, 10}, 0.99), 9.9);
  EXPECT_TRUE(std::isnan(quantile({}, 0.5)));
  ListenStatus s;
  s.available = true;
  s.target.kind = ListenTarget::kPeak;
  s.have_point = true;
  s.point[0] = 0.1;
  s.rate = 44100;
  PageListening p;
  p.page = 3;
  p.samples_sent = 441;
  p.latency_ms = {40, 20, 30};
  s.pages = {p, PageListening{}};
  // Dumping and reparsing checks the JSON as a page would get it. nlohmann::json writes NaN as
  // null, which fits the null median of the page with no latencies.
  const json doc = json::parse(listen_status_json(s).dump());
  EXPECT_EQ(doc["target"], "peak");
  EXPECT_EQ(doc["point"][0], 0.1);
  EXPECT_EQ(doc["pages"][0]["page"], 3);
  EXPECT_EQ(doc["pages"][0]["samples_sent"], 441);
  EXPECT_EQ(doc["pages"][0]["latency_ms"]["median"], 30.0);
  EXPECT_EQ(doc["pages"][0]["latency_ms"]["count"], 3);
  EXPECT_TRUE(doc["pages"][1]["latency_ms"]["median"].is_null());
  EXPECT_TRUE(json::parse(listen_status_json(ListenStatus{}).dump())["point"].is_null());
}

// A fake backend that records what the routes hand it. change_settings refuses any JSON body with
// a freq key, and check_listen and listen_clip refuse points whose x is 9. set_listen stores the
// target and counts calls in sets.
class ListeningBackend : public Backend {
 public:
  Status current_status() override { return Status{}; }
  bool latest_map(std::vector<double> *, int *, int *) override { return false; }
  std::string change_settings(const std::string &body, LiveSettings *now) override {
    settings_body = body;
    // Parsed without exceptions, a body that is not JSON becomes a discarded value, which contains
    // no key.
    if (json::parse(body, nullptr, false).contains("freq")) return "freq refused";
    *now = LiveSettings{};
    return "";
  }
  std::string geometry() override { return "{}"; }
  std::string check_listen(const ListenTarget &t) override {
    return t.kind == ListenTarget::kPoint && t.xyz[0] == 9 ? "on a microphone" : "";
  }
  void set_listen(const ListenTarget &t) override {
    target = t;
    ++sets;
  }
  ListenTarget listen_target() override { return target; }
  Clip listen_clip(const ClipRequest &r) override {
    clip_request = r;
    return r.xyz[0] == 9 ? Clip{400, "on a microphone", ""} : Clip{200, "", "RIFF..."};
  }
  std::string settings_body;
  ListenTarget target;
  int sets = 0;
  ClipRequest clip_request;
};

// A listen value reaches set_listen only after both check_listen and the engine's change_settings
// accept, so a refused request changes nothing.
TEST(RouteListening, SettingsTakeListenOnlyWhenEverythingIsAccepted) {
  ListeningBackend b;
  Response r = route(&b, "POST", "/api/settings", R"({"listen": [0.1, -0.05, -0.3]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["listen"], json::parse("[0.1, -0.05, -0.3]"));
  EXPECT_EQ(json::parse(r.body)["band"], "third");  // the other settings in force, too
  EXPECT_EQ(b.sets, 1);
  // The engine saw the body with listen taken out, which leaves an empty object.
  EXPECT_EQ(b.settings_body, "{}");

  struct Refused {
    const char *body, *reason_part;
  } refused[] = {
      {R"({"listen": [9, 0, 0]})", "on a microphone"},
      {R"({"listen": [0, 0, 0], "freq": 2000})", "freq refused"},
      {R"({"listen": "loudest"})", "listen must be"},
  };
  // Each case fails at a different step: the backend's point check, the engine refusing freq
  // beside a valid point, or a listen value that does not parse.
  for (const Refused &c : refused) {
    r = route(&b, "POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find(c.reason_part),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(b.sets, 1);  // none of them changed what is listened to

  // null turns listening off and is echoed back as null.
  r = route(&b, "POST", "/api/settings", R"({"listen": null})");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(json::parse(r.body)["listen"].is_null());
}

// A clip request answers 400 if it asks for over ten seconds, lacks x, y or z, or is refused by
// the backend, and a POST answers 405. Both page scripts are served, and a query on the status is
// ignored. Every failure body is JSON with an error.
TEST(RouteListening, ClipDownloadAndPageFiles) {
  ListeningBackend b;
  struct Case {
    const char *method, *uri;
    int status;
  } cases[] = {
      {"GET", "/api/listen.wav?x=0.1&y=-0.05&z=-0.3&seconds=3", 200},
      {"GET", "/api/listen.wav?x=0.1&y=-0.05&z=-0.3&seconds=11", 400},
      {"GET", "/api/listen.wav?x=0.1&y=-0.05", 400},
      {"GET", "/api/listen.wav", 400},
      {"GET", "/api/listen.wav?x=9&y=0&z=0", 400},
      {"POST", "/api/listen.wav?x=0.1&y=-0.05&z=-0.3", 405},
      {"GET", "/audio.js", 200},
      {"GET", "/audio-worklet.js", 200},
      {"GET", "/api/status?anything=1", 200},
  };
  for (const Case &c : cases) {
    const Response r = route(&b, c.method, c.uri, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.uri << ": " << r.body;
    if (r.status >= 400) {
      EXPECT_TRUE(json::parse(r.body).contains("error")) << c.uri;
    }
  }
  const Response r = route(&b, "GET", "/api/listen.wav?x=0.1&y=-0.05&z=-0.3&seconds=3", "");
  EXPECT_EQ(r.content_type, "audio/wav");
  EXPECT_EQ(r.body, "RIFF...");
  EXPECT_EQ(b.clip_request.seconds, 3);
  // registerProcessor is the Web Audio call an AudioWorklet script uses to declare its processor.
  EXPECT_NE(std::string(kAudioWorkletJs).find("registerProcessor"), std::string::npos);
}

// The ring holds 10 frames of 192 bytes, and input frame f is filled with the value f + 1 so any
// byte names its frame. After 7 + 6 = 13 appends the ring holds frames 3 to 12.
TEST(FrameHistory, KeepsTheLastFramesAcrossTheWrap) {
  FrameHistory h(10);
  std::vector<unsigned char> frames(25 * 192);
  for (size_t f = 0; f < 25; ++f) std::memset(&frames[f * 192], static_cast<int>(f + 1), 192);
  h.append(frames.data(), 7);
  h.append(frames.data() + 7 * 192, 6);  // wraps
  EXPECT_EQ(h.total(), 13u);
  std::vector<unsigned char> out(10 * 192);
  ASSERT_TRUE(h.read(3, 10, out.data()));
  // Frame 3 + f holds the value f + 4, and byte 5 stands for the whole frame.
  for (size_t f = 0; f < 10; ++f) EXPECT_EQ(out[f * 192 + 5], f + 4) << f;
  EXPECT_FALSE(h.read(2, 3, out.data()));   // overwritten
  EXPECT_FALSE(h.read(12, 2, out.data()));  // not there yet
  // Silence fills frames 13 and 14, which read back as zeros.
  h.append_silence(2);
  ASSERT_TRUE(h.read(13, 2, out.data()));
  EXPECT_EQ(out[0], 0);
  h.append(frames.data(), 25);  // more than it holds: the last ten stay
  // That makes 15 + 25 = 40 frames in all. The ring keeps frames 30 to 39, which are input frames
  // 15 to 24 holding the values 16 to 25.
  EXPECT_EQ(h.total(), 40u);
  ASSERT_TRUE(h.read(30, 10, out.data()));
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[9 * 192], 25);
}

// ---- The live core, fed directly --------------------------------------------------------------

constexpr int kRate = 44100;
// Each frame is kMics samples of 3 bytes: 64 × 3 = 192, the frame size used throughout.
constexpr int kMics = 64;
constexpr double kPoint[3] = {0.1, -0.05, -0.3};

using GeometryPtr = std::unique_ptr<zelbeam_geometry_t, void (*)(zelbeam_geometry_t *)>;

// 8 x 8 microphones 5 cm apart in the plane z = 0.
GeometryPtr square_array() {
  // Positions run from -0.175 to 0.175 (0.05 × 7 - 0.175), which centres the array on the origin.
  std::vector<double> x, y, z;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      x.push_back(0.05 * column - 0.175);
      y.push_back(0.05 * row - 0.175);
      z.push_back(0);
    }
  }
  return GeometryPtr(zelbeam_geometry_from_arrays(x.data(), y.data(), z.data(), kMics, nullptr),
                     zelbeam_geometry_free);
}

// `count` frames of noise as the array sends them.
std::vector<unsigned char> noise_frames(size_t count, unsigned seed) {
  // A fixed seed makes the noise repeatable, so the reference and the live core see the same
  // frames.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> sample(-400000, 400000);
  std::vector<unsigned char> out(count * 192);
  for (size_t k = 0; k < count * kMics; ++k) {
    // Masking keeps the low 24 bits, the two's-complement form, so -1 becomes 0xffffff. The three
    // bytes are stored most significant first.
    const uint32_t v = static_cast<uint32_t>(sample(random)) & 0xffffff;
    out[3 * k] = static_cast<unsigned char>(v >> 16);
    out[3 * k + 1] = static_cast<unsigned char>(v >> 8);
    out[3 * k + 2] = static_cast<unsigned char>(v);
  }
  return out;
}

// What a listener toward xyz makes of the frames pushed whole.
std::vector<float> listened(const zelbeam_geometry_t *g, const double *xyz,
                            const std::vector<unsigned char> &frames) {
  // This is the reference: every frame is decoded and the whole signal goes through one listener
  // in a single push. The live core's output, built from many pushes, is compared against it.
  const size_t count = frames.size() / 192;
  std::vector<float> decoded(count * kMics);
  zelerror decode_err = 0;
  zelarray_decode_samples_float(frames.data(), static_cast<int>(count), decoded.data(),
                                &decode_err);
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.rate = kRate;
  zelbeam_error err = ZELBEAM_OK;
  zelbeam_listener_t *l = zelbeam_listener_create(g, xyz, 1, &settings, &err);
  std::vector<float> out(count);
  // The listener may return fewer samples than it was given, so the output is cut to the count it
  // reports.
  out.resize(zelbeam_listener_push(l, decoded.data(), count, kMics, out.data(), count, &err));
  zelbeam_listener_free(l);
  return out;
}

// A page that records what it is sent.
struct FakePage {
  // The sender closure captures this, so the page must outlive every send through it. lock guards
  // frames and gone between the sender and the test.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> frames;
  bool gone = false;  // sends fail from now on

  Audio::Send sender() {
    return [this](const std::string &frame) {
      const std::lock_guard<std::mutex> guard(lock);
      // A false return is how the page tells Audio it is gone.
      if (gone) return false;
      frames.push_back(frame);
      cv.notify_all();
      return true;
    };
  }
  // Waits until `count` frames came; false after two seconds.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(2), [&] { return frames.size() >= count; });
  }
  // Waits until the frames hold `count` samples in all; false after two seconds.
  bool wait_for_samples(uint64_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(2), [&] {
      uint64_t held = 0;
      // The sample count sits at offset 12 of each frame's header.
      for (const std::string &f : frames) held += at<uint32_t>(f, 12);
      return held >= count;
    });
  }
  std::vector<std::string> received() {
    const std::lock_guard<std::mutex> guard(lock);
    return frames;
  }
  std::vector<float> samples() {
    std::vector<float> out;
    for (const std::string &f : received()) {
      const auto n = at<uint32_t>(f, 12);
      const auto *p = reinterpret_cast<const float *>(f.data() + kPcmHeaderBytes);
      out.insert(out.end(), p, p + n);
    }
    return out;
  }
};

// Members are built in declaration order, so geometry_ exists before audio_ takes its pointer. The
// callback copies peak_ into xyz and returns have_peak_, which lets a test decide whether a map
// peak exists and where it is.
class LiveAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(geometry_); }

  void feed(const std::vector<unsigned char> &frames, size_t per_push, double arrival = 1) {
    // Pushes per_push frames at a time, and the last push takes whatever is left. For example,
    // 8820 frames at 441 per push make 20 pushes, all with the same arrival time.
    for (size_t f = 0; f < frames.size() / 192; f += per_push) {
      const size_t n = std::min(per_push, frames.size() / 192 - f);
      audio_.feed(frames.data() + f * 192, n, arrival);
    }
  }

  ListenTarget point(const double *xyz) {
    ListenTarget t;
    t.kind = ListenTarget::kPoint;
    std::copy(xyz, xyz + 3, t.xyz);
    return t;
  }

  GeometryPtr geometry_ = square_array();
  double peak_[3] = {-0.1, 0.05, -0.3};
  bool have_peak_ = false;
  Audio audio_{geometry_.get(), kRate, [this](double *xyz) {
                 std::copy(peak_, peak_ + 3, xyz);
                 return have_peak_;
               }};
};

// Only the page that asked to play receives audio. What it gets must equal the one-shot reference
// exactly, with positions continuing and the arrival time in every header.
TEST_F(LiveAudio, APlayingPageGetsTheListenersSamplesInOrder) {
  FakePage playing, silent;
  const int id = audio_.attach(playing.sender());
  audio_.attach(silent.sender());
  audio_.page_message(id, R"({"play": true})");
  ASSERT_EQ(audio_.check(point(kPoint)), "");
  audio_.set(point(kPoint));
  // 8820 frames is 0.2 s at 44100 per second, fed in pieces of 441, one hundredth of a second
  // each.
  const std::vector<unsigned char> frames = noise_frames(8820, 1);
  feed(frames, 441, 1700000000.25);
  const std::vector<float> expected = listened(geometry_.get(), kPoint, frames);
  ASSERT_GT(expected.size(), 8000u);
  // Sending happens apart from feed, so the test waits up to two seconds for every expected
  // sample.
  ASSERT_TRUE(playing.wait_for_samples(expected.size()));
  EXPECT_EQ(playing.samples(), expected);  // bit for bit, whatever the pieces
  const std::vector<std::string> got = playing.received();
  // Each frame's position at 16 must be the previous one plus that frame's sample count.
  uint64_t next = at<uint64_t>(got[0], 16);
  for (const std::string &f : got) {
    EXPECT_EQ(at<uint64_t>(f, 16), next);  // no jump in a continuous stream
    EXPECT_EQ(at<double>(f, 24), 1700000000.25);
    next += at<uint32_t>(f, 12);
  }
  EXPECT_TRUE(silent.received().empty());  // never asked to play

  const ListenStatus s = audio_.status();
  EXPECT_EQ(s.target.kind, ListenTarget::kPoint);
  EXPECT_TRUE(s.have_point);
  EXPECT_EQ(s.point[0], kPoint[0]);
  EXPECT_EQ(s.samples, expected.size());
  ASSERT_EQ(s.pages.size(), 2u);
  EXPECT_EQ(s.pages[0].samples_sent, expected.size());
  EXPECT_TRUE(s.pages[0].playing);
}

// lose(1000) makes the next position jump by exactly 1000 and counts one gap. Switching the target
// off sends one empty frame and then nothing more.
TEST_F(LiveAudio, StoppingPausesTheStreamAndALossShowsAsAJump) {
  FakePage page;
  const int id = audio_.attach(page.sender());
  audio_.page_message(id, R"({"play": true})");
  audio_.set(point(kPoint));
  feed(noise_frames(2205, 2), 441);
  // Waiting for every counted sample makes got.back() the true end of the stream before the loss.
  ASSERT_TRUE(page.wait_for_samples(audio_.status().samples));  // every chunk made is out
  std::vector<std::string> got = page.received();
  const size_t before = got.size();
  const uint64_t next = at<uint64_t>(got.back(), 16) + at<uint32_t>(got.back(), 12);
  audio_.lose(1000);
  feed(noise_frames(4410, 3), 441);
  ASSERT_TRUE(page.wait_for(before + 1));
  EXPECT_EQ(at<uint64_t>(page.received()[before], 16), next + 1000);
  EXPECT_EQ(audio_.status().gaps, 1u);

  ASSERT_TRUE(page.wait_for_samples(audio_.status().samples));
  ListenTarget off;
  audio_.set(off);
  const size_t sent = page.received().size();
  feed(noise_frames(2205, 4), 441);
  ASSERT_TRUE(page.wait_for(sent + 1));
  // The short sleep gives any later frame time to arrive, so its absence means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  got = page.received();
  ASSERT_EQ(got.size(), sent + 1);  // the pause, then nothing
  EXPECT_EQ(at<uint32_t>(got.back(), 12), 0u);
  EXPECT_FALSE(audio_.status().have_point);
}

// While the callback reports no map there is no point. Once it does, each feed listens at the
// reported peak, so moving peak_ moves the point.
TEST_F(LiveAudio, FollowingThePeakListensWhereTheLatestMapPutsIt) {
  ListenTarget peak;
  peak.kind = ListenTarget::kPeak;
  audio_.set(peak);
  feed(noise_frames(441, 5), 441);
  EXPECT_FALSE(audio_.status().have_point);  // no map yet
  have_peak_ = true;
  feed(noise_frames(441, 6), 441);
  ListenStatus s = audio_.status();
  ASSERT_TRUE(s.have_point);
  EXPECT_EQ(s.point[0], -0.1);
  peak_[0] = 0.15;
  feed(noise_frames(441, 7), 441);
  s = audio_.status();
  EXPECT_EQ(s.point[0], 0.15);
  EXPECT_EQ(s.target.kind, ListenTarget::kPeak);
}

TEST_F(LiveAudio, PointsOnAMicrophoneAreRefused) {
  // This is the corner microphone of square_array, at row 0, column 0.
  const double on_mic[3] = {-0.175, -0.175, 0};
  EXPECT_NE(audio_.check(point(on_mic)).find(zelbeam_strerror(ZELBEAM_EPOINT)), std::string::npos);
  ListenTarget peak;
  peak.kind = ListenTarget::kPeak;
  // A peak target names no fixed point, so the check accepts it.
  EXPECT_EQ(audio_.check(peak), "");
  ClipRequest r;
  std::copy(on_mic, on_mic + 3, r.xyz);
  EXPECT_EQ(audio_.clip(r).status, 400);
  // 400 m away the sound takes longer than the history keeps beyond a ten-second clip.
  r.xyz[2] = 400;
  r.seconds = 10;
  const Clip far = audio_.clip(r);
  EXPECT_EQ(far.status, 400);
  EXPECT_NE(far.reason.find("the sound takes"), std::string::npos) << far.reason;
}

// A clip needs the requested seconds in the history, so after half a second it answers 503. After
// two seconds, a one-second clip is 44 bytes of header plus 4 × 44100.
TEST_F(LiveAudio, AClipIsTheLastSecondsTowardAnyPoint) {
  const std::vector<unsigned char> frames = noise_frames(2 * kRate, 8);
  ClipRequest r;
  std::copy(kPoint, kPoint + 3, r.xyz);
  r.seconds = 1;
  // 192 × kRate / 2 bytes is 22050 frames, half a second.
  feed(std::vector<unsigned char>(frames.begin(), frames.begin() + 192 * kRate / 2), 441);
  Clip early = audio_.clip(r);
  EXPECT_EQ(early.status, 503);  // half a second heard
  EXPECT_NE(early.reason.find("so far"), std::string::npos);

  feed(std::vector<unsigned char>(frames.begin() + 192 * kRate / 2, frames.end()), 441);
  const Clip clip = audio_.clip(r);
  ASSERT_EQ(clip.status, 200) << clip.reason;
  ASSERT_EQ(clip.wav.size(), 44u + 4u * kRate);
  // Toward the point, the last second's samples are the whole signal's last ones, within float
  // rounding (the clip's listener starts later in the stream, so its sums run over the same
  // values in the same order).
  const std::vector<float> whole = listened(geometry_.get(), kPoint, frames);
  const auto *got = reinterpret_cast<const float *>(clip.wav.data() + 44);
  // Every 997th sample is checked, 45 across the second.
  for (size_t k = 0; k < static_cast<size_t>(kRate); k += 997) {
    EXPECT_EQ(got[k], whole[whole.size() - kRate + k]) << k;
  }
}

// Reports land in the page's status entry, while a message that does not parse, or one for an
// unknown id, changes nothing. An ack stamped 0.05 s in the past yields a latency near 50 ms.
TEST_F(LiveAudio, PageReportsShowInTheStatusAndAGonePageEndsItsSender) {
  FakePage page;
  const int id = audio_.attach(page.sender());
  audio_.page_message(id, R"({"play": true})");
  audio_.page_message(id, R"({"received": 88200, "underruns": 1})");
  audio_.page_message(id, "not a report");
  audio_.page_message(id + 100, R"({"received": 5})");  // no such page: ignored
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The ack is wall-clock seconds as a double, 0.05 s before now, and the 20 ms tolerance leaves
  // room for delays.
  audio_.page_message(id, json{{"ack", now.tv_sec + now.tv_nsec * 1e-9 - 0.05}}.dump());
  ListenStatus s = audio_.status();
  ASSERT_EQ(s.pages.size(), 1u);
  EXPECT_EQ(s.pages[0].samples_received, 88200u);
  EXPECT_EQ(s.pages[0].underruns, 1u);
  ASSERT_EQ(s.pages[0].latency_ms.size(), 1u);
  EXPECT_NEAR(s.pages[0].latency_ms[0], 50, 20);

  {
    const std::lock_guard<std::mutex> guard(page.lock);
    // From here every send fails, as if the page had closed.
    page.gone = true;
  }
  audio_.set(point(kPoint));
  feed(noise_frames(2205, 9), 441);
  audio_.detach(id);  // joins a sender that has ended or is waiting
  EXPECT_TRUE(audio_.status().pages.empty());
}

}  // namespace
}  // namespace zelcamera
