// Listening toward points: acoular's time-domain delay-and-sum outputs, streaming in any pieces,
// moving a point without a click, and bad input.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beam_reference.h"
#include "zelbeam.h"

// Every allocation through operator new in this process is counted, the library's included.
namespace {
// Counter compared before and after pushes to show that none allocated. Relaxed order is enough
// because only the running total is read, never other memory ordered around it.
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC, seeing free after an inlined new, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *counted_alloc(size_t size) noexcept {
  // Every replacement form of new below funnels through here, so one counter sees scalar, array
  // and nothrow allocations alike.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A request for zero bytes still asks malloc for one byte. malloc(0) may return null, which the
  // callers would take as failure.
  return std::malloc(size == 0 ? 1 : size);
}
// In the throwing form, a null from malloc becomes std::bad_alloc, as operator new must do.
void *operator new(size_t size) {
  if (void *p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size) {
  if (void *p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand back null on failure instead of throwing.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return counted_alloc(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return counted_alloc(size);
}
// Every delete form is replaced as well, so blocks from the malloc-backed new forms go back
// through free. The sized and nothrow forms ignore their extra argument.
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// Root of the reference files, fixed at build time by the macro. Every path below is joined onto
// it.
const std::string data = ZELBEAM_TEST_DATA;
// Length and width of the reference recording. Its samples are interleaved frame by frame, 64
// floats per frame, so the signal holds 8192 * 64 floats.
constexpr size_t frames = 8192;
constexpr int channels = 64;

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Listener = std::unique_ptr<zelbeam_listener_t, decltype(&zelbeam_listener_free)>;

const std::vector<float> &reference_signal() {
  return zeltest::reference_recording(data);
}

// Expected delay-and-sum output for a point name, e.g. "A" reads das/das_truelevel_A.f64 as
// doubles.
std::vector<double> reference_output(const std::string &name) {
  return zeltest::f64_values(data + "/das/das_truelevel_" + name + ".f64");
}

Geometry array_geometry() {
  // err starts at -1 so that a call which never writes its status fails the check instead of
  // passing by chance.
  zelbeam_error err = -1;
  Geometry g(zelbeam_geometry_read((data + "/array_64.xml").c_str(), &err), &zelbeam_geometry_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  return g;
}

Listener make_listener(const zelbeam_geometry_t *g, const std::vector<double> &xyz,
                       int steer = ZELBEAM_STEER_TRUE_LEVEL) {
  // Start from the library defaults so that only steer differs between listeners.
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.steer = steer;
  zelbeam_error err = -1;
  Listener l(
      zelbeam_listener_create(g, xyz.data(), static_cast<int>(xyz.size() / 3), &settings, &err),
      &zelbeam_listener_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  return l;
}

// Pushes `signal` in the given piece sizes (cycled), room for every output each time.
std::vector<float> listen(zelbeam_listener_t *l, const std::vector<float> &signal, int points,
                          const std::vector<size_t> &pieces) {
  std::vector<float> out;
  const size_t total = signal.size() / channels;
  size_t at = 0;
  // Ends once every frame has gone in. Piece i uses pieces[i mod size], and the last piece is
  // clipped to the frames left. A piece of 0 still makes a push, with no frames.
  for (size_t i = 0; at < total; ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], total - at);
    // Room for n frames of one value per point. It is at least one frame, so data() points at
    // storage even when n is 0.
    std::vector<float> chunk(std::max<size_t>(n, 1) * static_cast<size_t>(points));
    zelbeam_error err = -1;
    const size_t got =
        zelbeam_listener_push(l, signal.data() + at * channels, n, channels, chunk.data(), n, &err);
    EXPECT_EQ(err, ZELBEAM_OK);
    // got counts output frames, each holding one value per point, so got * points floats are kept.
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(got * points));
    at += n;
  }
  return out;
}

// Root mean square, used to turn the worst absolute error into one relative to the signal's level.
double rms(const std::vector<double> &y) {
  double sum = 0;
  for (double v : y) sum += v * v;
  return std::sqrt(sum / static_cast<double>(y.size()));
}

const std::vector<double> point_a{0.10, -0.05, -0.30}, point_b{-0.12, 0.08, -0.30},
    point_c{0.00, 0.15, -0.30};

class Listening : public testing::Test {
 protected:
  // Read once per suite and kept on the heap, so every test of the fixture shares one copy.
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { signal_ = new std::vector<float>(reference_signal()); }
  static void TearDownTestSuite() { delete signal_; }
  static std::vector<float> *signal_;
  // Each test gets its own geometry, read fresh when the fixture is built.
  Geometry geometry_ = array_geometry();
};
std::vector<float> *Listening::signal_ = nullptr;

TEST_F(Listening, WholeSignalMatchesAcoularAtThreePoints) {
  // Guards the frame and channel counts that every index below relies on.
  ASSERT_EQ(signal_->size(), frames * channels);
  const struct {
    const char *name;
    std::vector<double> point;
  } cases[] = {{"A", point_a}, {"B", point_b}, {"C", point_c}};
  for (const auto &c : cases) {
    const std::vector<double> expected = reference_output(c.name);
    // The reference must cover nearly the whole signal. The output is shorter than the input by
    // the listener's lag.
    ASSERT_GT(expected.size(), 8000u);
    Listener l = make_listener(geometry_.get(), c.point);
    // The whole signal goes in as one piece of 8192 frames, with one output channel.
    const std::vector<float> y = listen(l.get(), *signal_, 1, {frames});
    ASSERT_EQ(y.size(), expected.size()) << c.name;
    double worst = 0;
    for (size_t n = 0; n < y.size(); ++n) worst = std::max(worst, std::fabs(y[n] - expected[n]));
    // Worst error over RMS, so 1e-5 bounds the error relative to the reference's level, not in
    // absolute units.
    EXPECT_LE(worst / rms(expected), 1e-5) << c.name;
    // Printed so that the accuracy reached shows in the test log.
    std::printf("point %s: max |dy| / rms %.2e\n", c.name, worst / rms(expected));
  }
}

// acoular's output length comes from the farthest microphone of all points, so with A, B and C
// together A's channel is its own output cut to B's length.
TEST_F(Listening, SeveralPointsGiveEachItsOwnChannel) {
  // Points are joined in the order A, B, C, which become output channels 0, 1 and 2.
  std::vector<double> xyz = point_a;
  xyz.insert(xyz.end(), point_b.begin(), point_b.end());
  xyz.insert(xyz.end(), point_c.begin(), point_c.end());
  Listener l = make_listener(geometry_.get(), xyz);
  const std::vector<float> y = listen(l.get(), *signal_, 3, {frames});
  const std::vector<double> a = reference_output("A"), b = reference_output("B"),
                            c = reference_output("C");
  // Every channel has B's reference length, per the comment above.
  ASSERT_EQ(y.size(), 3 * b.size());
  const std::vector<double> *refs[] = {&a, &b, &c};
  for (int p = 0; p < 3; ++p) {
    double worst = 0;
    for (size_t n = 0; n < b.size(); ++n) {
      // Output is interleaved: frame n of point p sits at n * 3 + p.
      worst = std::max(worst, std::fabs(y[n * 3 + p] - (*refs[p])[n]));
    }
    EXPECT_LE(worst / rms(*refs[p]), 1e-5) << "point " << p;
  }
}

TEST_F(Listening, PiecesOfAnySizeEqualTheWholeSignalBitForBit) {
  // A fixed seed makes the piece sizes, and so any failure, repeat from run to run.
  std::mt19937 random(7);
  // Small pieces run from 0 to 300 frames, so empty pushes occur too. Large ones reach 20000, more
  // than the 16384 frames of the doubled signal.
  std::uniform_int_distribution<size_t> small(0, 300), large(0, 20000);
  std::vector<size_t> uneven, mixed;
  for (int i = 0; i < 200; ++i) uneven.push_back(small(random));
  // mixed alternates the two kinds: even indices draw small sizes, odd ones large.
  for (int i = 0; i < 20; ++i) mixed.push_back(i % 2 ? large(random) : small(random));
  // Twice the signal, so pieces larger than the ring's spare room occur too.
  std::vector<float> twice(*signal_);
  twice.insert(twice.end(), signal_->begin(), signal_->end());
  // Every steering mode is run, since piecewise streaming must match in each of them.
  const int steers[] = {ZELBEAM_STEER_CLASSIC, ZELBEAM_STEER_INVERSE, ZELBEAM_STEER_TRUE_LEVEL,
                        ZELBEAM_STEER_TRUE_LOCATION};
  for (int steer : steers) {
    std::vector<double> xyz = point_a;
    xyz.insert(xyz.end(), point_c.begin(), point_c.end());
    Listener whole = make_listener(geometry_.get(), xyz, steer);
    Listener in_pieces = make_listener(geometry_.get(), xyz, steer);
    Listener in_mixed = make_listener(geometry_.get(), xyz, steer);
    const std::vector<float> expected = listen(whole.get(), twice, 2, {2 * frames});
    // Two points, each 59 frames short of the 16384 input frames, give 2 * (16384 - 59) floats.
    EXPECT_EQ(expected.size(), 2 * (2 * frames - 59));
    // Exact equality, not a tolerance: where the pieces break must not change any float.
    EXPECT_EQ(listen(in_pieces.get(), twice, 2, uneven), expected) << "steer " << steer;
    EXPECT_EQ(listen(in_mixed.get(), twice, 2, mixed), expected) << "steer " << steer;
  }
}

// Outputs that found no room wait for the next push, or a push of no frames.
TEST_F(Listening, OutputsBeyondTheBufferWaitForTheNextPush) {
  Listener whole = make_listener(geometry_.get(), point_b);
  Listener short_buffer = make_listener(geometry_.get(), point_b);
  const std::vector<float> expected = listen(whole.get(), *signal_, 1, {frames});
  // out holds 8192 floats, but each push below offers room for only 300.
  std::vector<float> got, out(frames);
  zelbeam_error err = -1;
  // 1000 frames go in per push but at most 300 come out, so outputs pile up inside the listener.
  // The ninth and last piece is 192 frames.
  for (size_t at = 0; at < frames; at += 1000) {
    const size_t n = std::min<size_t>(1000, frames - at);
    const size_t wrote = zelbeam_listener_push(short_buffer.get(), signal_->data() + at * channels,
                                               n, channels, out.data(), 300, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    EXPECT_LE(wrote, 300u);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(wrote));
  }
  // Drains with empty pushes (null input, 0 frames) until one returns nothing. wrote starts at 1
  // only to enter the loop.
  for (size_t wrote = 1; wrote > 0;) {
    wrote = zelbeam_listener_push(short_buffer.get(), nullptr, 0, channels, out.data(), 300, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(wrote));
  }
  // Nothing is lost or reordered across the backlog: the concatenation equals the single-push
  // result.
  EXPECT_EQ(got, expected);
}

TEST_F(Listening, ResetStartsOverAsANewListener) {
  Listener fresh = make_listener(geometry_.get(), point_c);
  Listener used = make_listener(geometry_.get(), point_c);
  const std::vector<float> expected = listen(fresh.get(), *signal_, 1, {frames});
  // Pushes the whole signal in pieces of 777, leaving the listener full of sample history.
  listen(used.get(), *signal_, 1, {777});
  zelbeam_error err = -1;
  zelbeam_listener_reset(used.get(), &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  // A different piece size after reset still gives the fresh listener's exact output, so nothing
  // from the first pass survives the reset.
  EXPECT_EQ(listen(used.get(), *signal_, 1, {1234}), expected);
}

// A move between pushes: the next 256 outputs blend linearly from the old point's output to the
// new one's, then the new one's alone. A farther point whose delays pass the listener's lag is
// heard late by the difference, so its output is the new point's own output shifted.
TEST_F(Listening, MovedPointFadesInOverOneBlock) {
  const struct {
    const char *name;
    std::vector<double> to;
    bool late;  // whether the new point's output is heard late
  } cases[] = {{"nearer", {0.02, -0.02, -0.25}, false},
               {"to B", point_b, true},
               {"far", {0.6, 0.5, -0.5}, true}};
  for (const auto &c : cases) {
    Listener moving = make_listener(geometry_.get(), point_a);
    Listener old_point = make_listener(geometry_.get(), point_a);
    Listener new_point = make_listener(geometry_.get(), c.to);
    // Each point's own output over the whole signal, from listeners that never move.
    const std::vector<float> before = listen(old_point.get(), *signal_, 1, {frames});
    const std::vector<float> after = listen(new_point.get(), *signal_, 1, {frames});
    // Lag is how many fewer outputs than input frames a listener gives. E.g. if lag_old were 59
    // and lag_new 70, the new point would be heard 11 frames late.
    const size_t lag_old = frames - before.size(), lag_new = frames - after.size();
    // A nearer point's smaller lag gives no shift. The moving listener keeps the old point's
    // output length, as the size check below requires.
    const size_t shift = lag_new > lag_old ? lag_new - lag_old : 0;
    std::vector<float> y =
        listen(moving.get(),
               std::vector<float>(signal_->begin(), signal_->begin() + 3000 * channels), 1, {3000});
    const size_t moved_at = y.size();
    zelbeam_error err = -1;
    zelbeam_listener_set_point(moving.get(), 0, c.to.data(), &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    const std::vector<float> rest =
        listen(moving.get(), std::vector<float>(signal_->begin() + 3000 * channels, signal_->end()),
               1, {100, 37, 500});
    y.insert(y.end(), rest.begin(), rest.end());
    ASSERT_EQ(y.size(), before.size()) << c.name;
    double worst = 0, largest_step = 0, step_in_inputs = 0, apart = 0;
    for (size_t k = moved_at; k < y.size(); ++k) {
      // Before frame shift the new point has no output yet, which counts as silence.
      const double fresh = k >= shift ? after[k - shift] : 0.0;
      double expected = fresh;
      // During the first 256 outputs after the move, weight w climbs from 1/256 at moved_at to
      // exactly 1 at moved_at + 255.
      if (k - moved_at < 256) {
        const double w = static_cast<double>(k - moved_at + 1) / 256;
        expected = (1 - w) * before[k] + w * fresh;
      }
      worst = std::max(worst, std::fabs(y[k] - expected));
      // Steps are checked across the 256-frame fade and 44 frames beyond it. k - 1 is valid
      // because moved_at is past the first 3000 frames' lag.
      if (k < moved_at + 300) {
        largest_step = std::max(largest_step, std::fabs(double{y[k]} - y[k - 1]));
        step_in_inputs = std::max({step_in_inputs, std::fabs(double{before[k]} - before[k - 1]),
                                   std::fabs(fresh - (k > shift ? after[k - 1 - shift] : 0.0))});
        apart = std::max(apart, std::fabs(before[k] - fresh));
      }
    }
    EXPECT_LE(worst, 1e-6) << c.name;
    // No click: the blend steps no further than the outputs themselves do, plus 1/256 of
    // their difference per frame.
    EXPECT_LE(largest_step, step_in_inputs + apart / 256 + 1e-6) << c.name;
    // The measured lags must agree with each case's expectation of lateness.
    EXPECT_EQ(shift > 0, c.late) << c.name;
  }
}

// Pushes, moves between them included, allocate nothing: the listener runs in a capture's
// reader thread.
TEST_F(Listening, PushesAllocateNothing) {
  std::vector<double> xyz = point_a;
  xyz.insert(xyz.end(), point_b.begin(), point_b.end());
  Listener l = make_listener(geometry_.get(), xyz);
  std::vector<float> out(2 * frames);
  zelbeam_error err = -1;
  const long at_start = allocations.load();
  // A move does allocate. Counting it proves the replaced operator new sees the library's calls,
  // without which an unchanged count below would prove nothing.
  zelbeam_listener_set_point(l.get(), 1, point_c.data(), &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  ASSERT_GT(allocations.load(), at_start) << "the count must see the library's allocations";
  // Baseline taken after the move, so only the pushes are measured.
  const long before = allocations.load();
  size_t wrote = 0;
  // 441-frame pieces: 18 full ones and a last of 254, since 18 * 441 = 7938 and 8192 - 7938 = 254.
  for (size_t at = 0; at < frames; at += 441) {
    const size_t n = std::min<size_t>(441, frames - at);
    wrote += zelbeam_listener_push(l.get(), signal_->data() + at * channels, n, channels,
                                   out.data(), n, &err);
  }
  EXPECT_EQ(allocations.load(), before);
  // Point 1 now at C gives the same pair lag as A and C above: 59 frames fewer outputs than input
  // frames.
  EXPECT_EQ(wrote, frames - 59);
}

TEST_F(Listening, BadInputIsRefusedWithItsStatus) {
  zelbeam_error err = -1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  double mic[3];
  // Microphone 5's position, used to place a point exactly on a microphone.
  zelbeam_geometry_position(geometry_.get(), 5, mic, &err);
  const struct {
    const char *name;
    std::vector<double> xyz;
    int count, steer, expected;
  } cases[] = {
      {"no point", point_a, 0, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_EPOINTS},
      {"65 points", std::vector<double>(3 * 65, 0.1), 65, ZELBEAM_STEER_CLASSIC, ZELBEAM_EPOINTS},
      {"negative count", point_a, -1, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_EPOINTS},
      {"NaN", {0.1, nan, -0.3}, 1, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_EPOINT},
      {"infinite", {inf, 0, -0.3}, 1, ZELBEAM_STEER_CLASSIC, ZELBEAM_EPOINT},
      {"huge", {1e200, 0, -0.3}, 1, ZELBEAM_STEER_CLASSIC, ZELBEAM_EPOINT},
      {"on a microphone", {mic[0], mic[1], mic[2]}, 1, ZELBEAM_STEER_CLASSIC, ZELBEAM_EPOINT},
      {"origin, true level", {0, 0, 0}, 1, ZELBEAM_STEER_TRUE_LEVEL, ZELBEAM_EPOINT},
      {"origin, inverse", {0, 0, 0}, 1, ZELBEAM_STEER_INVERSE, ZELBEAM_EPOINT},
      {"steer", point_a, 1, 9, ZELBEAM_ESTEER},
      {"64 points", std::vector<double>(3 * 64, 0.1), 64, ZELBEAM_STEER_CLASSIC, ZELBEAM_OK},
  };
  for (const auto &c : cases) {
    zelbeam_settings_t settings;
    zelbeam_settings_default(&settings);
    settings.steer = c.steer;
    // Reset on each case so that a status left from the previous case cannot pass.
    err = -1;
    Listener l(zelbeam_listener_create(geometry_.get(), c.xyz.data(), c.count, &settings, &err),
               &zelbeam_listener_free);
    EXPECT_EQ(err, c.expected) << c.name << ": " << zelbeam_err_name(err);
    // A listener comes back exactly when the status is OK, and null otherwise.
    EXPECT_EQ(l == nullptr, c.expected != ZELBEAM_OK) << c.name;
  }
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  // A rate of zero is refused with its own code.
  settings.rate = 0;
  EXPECT_EQ(zelbeam_listener_create(geometry_.get(), point_a.data(), 1, &settings, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_ERATE);
  zelbeam_settings_default(&settings);
  settings.speed_of_sound = nan;
  EXPECT_EQ(zelbeam_listener_create(geometry_.get(), point_a.data(), 1, &settings, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_ESOUND);
  // Null geometry, even with null settings, yields the null-argument status.
  EXPECT_EQ(zelbeam_listener_create(nullptr, point_a.data(), 1, nullptr, &err), nullptr);
  EXPECT_EQ(err, ZELBEAM_ENULL);
}

// A refused push or move changes nothing: the output goes on as if it had not happened.
TEST_F(Listening, RefusedCallsLeaveTheListenerAsItWas) {
  Listener clean = make_listener(geometry_.get(), point_a);
  Listener l = make_listener(geometry_.get(), point_a);
  const std::vector<float> expected = listen(clean.get(), *signal_, 1, {frames});
  std::vector<float> out(frames);
  zelbeam_error err = -1;
  // 63 channels against the 64-microphone geometry is refused and writes nothing.
  EXPECT_EQ(zelbeam_listener_push(l.get(), signal_->data(), 100, 63, out.data(), 100, &err), 0u);
  EXPECT_EQ(err, ZELBEAM_ECHANNELS);
  // A null output buffer is refused. The final comparison shows none of the 100 frames were taken
  // in.
  EXPECT_EQ(zelbeam_listener_push(l.get(), signal_->data(), 100, channels, nullptr, 100, &err), 0u);
  EXPECT_EQ(err, ZELBEAM_ENULL);
  const double nan_point[3] = {0.1, std::nan(""), -0.3};
  zelbeam_listener_set_point(l.get(), 0, nan_point, &err);
  EXPECT_EQ(err, ZELBEAM_EPOINT);
  // Only point 0 exists, so indices 1 and -1 are both out of range.
  zelbeam_listener_set_point(l.get(), 1, point_b.data(), &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNEL);
  zelbeam_listener_set_point(l.get(), -1, point_b.data(), &err);
  EXPECT_EQ(err, ZELBEAM_ECHANNEL);
  // After every refusal, the whole signal in 4096-frame pieces still equals the clean listener's
  // output bit for bit.
  EXPECT_EQ(listen(l.get(), *signal_, 1, {4096}), expected);
}

// A dead microphone left out takes no part: its channel may hold anything.
TEST_F(Listening, LeftOutMicrophoneIsIgnored) {
  Geometry without = array_geometry();
  const int dead = 17;
  zelbeam_error err = -1;
  // Microphone 17 is left out of this geometry before any listener is made from it.
  zelbeam_geometry_leave_out(without.get(), &dead, 1, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  Listener a = make_listener(without.get(), point_a);
  Listener b = make_listener(without.get(), point_a);
  std::vector<float> noisy(*signal_);
  // Channel 17 alternates between -1e6 and 1e6, values that would swamp the output if they took
  // part.
  for (size_t f = 0; f < frames; ++f) noisy[f * channels + dead] = f % 2 ? 1e6f : -1e6f;
  const std::vector<float> y = listen(a.get(), *signal_, 1, {frames});
  // Exact equality shows channel 17 contributes nothing at all.
  EXPECT_EQ(listen(b.get(), noisy, 1, {frames}), y);
  double sum = 0;
  for (float v : y) sum += static_cast<double>(v) * v;
  // The output still has level near 0.039 RMS, so the match above is not two silent outputs.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(y.size())), 0.039, 0.003);
}

}  // namespace
