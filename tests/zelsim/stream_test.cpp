// The data stream: layout, numbering, pacing and the payload signals.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <numeric>
#include <thread>

#include "fixture.h"

using namespace std::chrono_literals;

namespace {

void expect_ramp_payload(const probe::Datagram &d) {
  for (int k = 0; k < 5; ++k)
    for (int c = 0; c < 64; ++c)
      ASSERT_EQ(d.sample(k, c), expected_ramp(c, d.number(), k))
          << "datagram " << d.number() << " frame " << k << " channel " << c;
}

void expect_consecutive(const std::vector<int> &numbers) {
  for (size_t i = 1; i < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], (numbers[i - 1] + 1) % 65536) << "at datagram " << i;
}

TEST_F(EmulatorTest, DataDatagramsCarryTheWireLayout) {
  zelsim::Config config;
  config.first_frame = 100;
  start(config);
  probe_->request(kSetCapture, kOn);
  auto data = probe_->collect_data(50, 2s);
  ASSERT_EQ(data.size(), 50u);
  for (const auto &d : data) {
    ASSERT_EQ(d.bytes.size(), 964u);
    EXPECT_EQ(d.bytes[0], 0x86);
    EXPECT_EQ(d.from, "127.0.0.2:32767");
    expect_ramp_payload(d);
  }
  EXPECT_EQ(data.front().number(), 100);
  expect_consecutive(probe::numbers_of(data));
  EXPECT_EQ(zelsim::ramp_value(63, 65535, 4), expected_ramp(63, 65535, 4));
}

TEST_F(EmulatorTest, NumbersWrapFrom65535ToZero) {
  zelsim::Config config;
  config.first_frame = 65533;
  start(config);
  probe_->request(kSetCapture, kOn);
  auto data = probe_->collect_data(6, 2s);
  EXPECT_EQ(probe::numbers_of(data), (std::vector<int>{65533, 65534, 65535, 0, 1, 2}));
  for (const auto &d : data) expect_ramp_payload(d);
}

TEST_F(EmulatorTest, StreamGoesToWhoeverSwitchedAcquisitionOn) {
  start();
  probe::Probe other("127.0.0.5");
  ASSERT_TRUE(other.ok());
  other.request(kSetCapture, kOn);
  EXPECT_EQ(other.collect_data(10, 1s).size(), 10u);
  EXPECT_TRUE(probe_->collect_data(1, 50ms).empty());

  other.request(kSetCapture, kOff);
  ASSERT_EQ(other.query(kQueryCapture, kTypeCapture)->bytes[2], 0);
  other.drain(50ms);  // a batch taken just before the switch may trail the reply
  EXPECT_TRUE(other.collect_data(1, 100ms).empty()) << "acquisition off ends the stream";
  uint16_t next = sim_->next_frame();
  probe_->request(kSetCapture, kOn);
  auto resumed = probe_->collect_data(1, 1s);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].number(), next) << "numbering goes on across acquisitions";
}

// Instrumented builds check races and memory; they are too slow to be held to the real rate on
// a shared two-core machine, so there the tests only check that pacing never runs ahead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct RateFigures {
  double per_second = 0;
  double p99_jitter_us = 0;  // lateness against the ideal schedule
  double max_jitter_us = 0;
  double p50_gap_us = 0;  // between consecutive arrivals
  double p99_gap_us = 0;
};

// Arrival rate over about `window`, from the kernel's arrival times of consecutive datagrams
// after a short settling time, and how late arrivals come against the ideal schedule at
// `nominal` datagrams a second.
RateFigures measure_rate(probe::Probe &p, std::chrono::milliseconds window, double nominal) {
  p.collect_data(200, 1s);
  auto data = p.collect_data(static_cast<size_t>(nominal * window.count() / 1000), window * 2);
  expect_consecutive(probe::numbers_of(data));
  RateFigures f;
  if (data.size() < 2) return f;
  double t0 = data.front().kernel_at;
  // The slope of a least-squares line through the arrival times: one stall at either end of the
  // window (a loaded machine) moves it far less than it moves first-to-last.
  double mean_i = (data.size() - 1) / 2.0, mean_t = 0;
  for (const auto &d : data) mean_t += d.kernel_at - t0;
  mean_t /= data.size();
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    sxy += (i - mean_i) * (data[i].kernel_at - t0 - mean_t);
    sxx += (i - mean_i) * (i - mean_i);
  }
  f.per_second = sxx / sxy;
  std::vector<double> late(data.size());
  for (size_t i = 0; i < data.size(); ++i) late[i] = data[i].kernel_at - t0 - i / nominal;
  double earliest = *std::min_element(late.begin(), late.end());
  for (double &d : late) d = (d - earliest) * 1e6;
  std::sort(late.begin(), late.end());
  f.p99_jitter_us = late[late.size() * 99 / 100];
  f.max_jitter_us = late.back();
  std::vector<double> gap;
  for (size_t i = 1; i < data.size(); ++i)
    gap.push_back((data[i].kernel_at - data[i - 1].kernel_at) * 1e6);
  std::sort(gap.begin(), gap.end());
  f.p50_gap_us = gap[gap.size() / 2];
  f.p99_gap_us = gap[gap.size() * 99 / 100];
  return f;
}

void expect_rate(double measured, double nominal, double tolerance = 0.01) {
  EXPECT_LT(measured, nominal * (1 + tolerance));
  if (!kSanitized) {
    EXPECT_GT(measured, nominal * (1 - tolerance));
  }
}

// The rate over `window`; a window in which arrivals came more than 50 ms late, the whole
// machine stalled (the shared cores of a test machine do), is measured once more.
RateFigures measure_rate_unstalled(probe::Probe &p, std::chrono::milliseconds window,
                                   double nominal) {
  RateFigures f = measure_rate(p, window, nominal);
  if (f.max_jitter_us <= 50000) return f;
  std::printf("rate %.1f/s with a stall of %.0f us: measured again\n", f.per_second,
              f.max_jitter_us);
  return measure_rate(p, window, nominal);
}

TEST_F(EmulatorTest, RateHoldsAtBothSpeeds) {
  start();
  probe_->request(kSetCapture, kOn);
  auto fast = measure_rate_unstalled(*probe_, 2000ms, 8820);
  expect_rate(fast.per_second, 8820);

  probe_->request(kSetSpeed, kOff);
  // The reply comes after every datagram sent at the old rate, so this also drains them.
  ASSERT_EQ(probe_->query(kQuerySpeed, kTypeSpeed, 5s)->bytes[2], 0);
  auto slow = measure_rate_unstalled(*probe_, 2000ms, 4410);
  expect_rate(slow.per_second, 4410);
  for (const auto &f : {fast, slow})
    std::printf("rate %.1f/s: gap p50 %.0f us, p99 %.0f us; late p99 %.0f us, max %.0f us\n",
                f.per_second, f.p50_gap_us, f.p99_gap_us, f.p99_jitter_us, f.max_jitter_us);
}

// Data datagrams the emulator sends in one second, by its own count: the probe may not keep up.
double sent_per_second(zelsim::Emulator &sim) {
  std::this_thread::sleep_for(100ms);
  uint64_t before = sim.stats().datagrams_sent;
  auto begin = probe::Clock::now();
  std::this_thread::sleep_for(1s);
  uint64_t after = sim.stats().datagrams_sent;
  return (after - before) / std::chrono::duration<double>(probe::Clock::now() - begin).count();
}

// The pacing never runs ahead of the multiple. Whether the machine can keep up with it is a
// matter for the benchmarks; here it is only required of uninstrumented builds.
TEST_F(EmulatorTest, MultipleAndFlatOutRatesOutrunTheRealRate) {
  zelsim::Config config;
  config.rate_multiple = 2;
  config.acquiring = true;
  start(config);
  double doubled = sent_per_second(*sim_);
  expect_rate(doubled, 2 * 8820, 0.02);  // a one-second window of the emulator's own count
  sim_->stop();

  config.rate_multiple = 0;
  sim_ = std::make_unique<zelsim::Emulator>(config);
  ASSERT_TRUE(sim_->start(nullptr));
  double flat_out = sent_per_second(*sim_);
  if (!kSanitized) {
    EXPECT_GT(flat_out, 3 * 8820);
  }
  std::printf("rate x2: %.0f datagrams/s; flat out: %.0f datagrams/s\n", doubled, flat_out);
}

TEST_F(EmulatorTest, ScriptedNumbersAreSentExactlyThenSilence) {
  start(scripted_config());
  probe_->request(kSetCapture, kOn);
  EXPECT_TRUE(probe_->collect_data(1, 50ms).empty()) << "nothing streams without a script";

  probe_->request(kSetCapture, kOff);
  ASSERT_EQ(probe_->query(kQueryCapture, kTypeCapture)->bytes[2], 0);
  sim_->script_frames({10, 11, 14});
  EXPECT_FALSE(sim_->wait_script_sent(50ms)) << "a script waits for acquisition";
  probe_->request(kSetCapture, kOn);
  ASSERT_TRUE(sim_->wait_script_sent(1s));
  auto data = probe_->drain(100ms);
  data.erase(std::remove_if(data.begin(), data.end(), [](auto &d) { return !d.is_data(); }),
             data.end());
  EXPECT_EQ(probe::numbers_of(data), (std::vector<int>{10, 11, 14}));
  for (const auto &d : data) expect_ramp_payload(d);

  sim_->resume_stream();
  EXPECT_EQ(probe::numbers_of(probe_->collect_data(3, 1s)), (std::vector<int>{15, 16, 17}));
}

// Mean and gain per channel, as the calibration tool computes them.
void calibrate(const std::vector<probe::Datagram> &data, std::vector<double> &mean,
               std::vector<double> &gain) {
  size_t n = data.size() * 5;
  mean.assign(64, 0);
  std::vector<double> sd(64, 0);
  for (const auto &d : data)
    for (int k = 0; k < 5; ++k)
      for (int c = 0; c < 64; ++c) mean[c] += d.signed_sample(k, c) / double(n);
  for (const auto &d : data)
    for (int k = 0; k < 5; ++k)
      for (int c = 0; c < 64; ++c) {
        double x = d.signed_sample(k, c) - mean[c];
        sd[c] += x * x / double(n - 1);
      }
  for (double &v : sd) v = std::sqrt(v);
  double average = std::accumulate(sd.begin(), sd.end(), 0.0) / 64;
  gain.resize(64);
  for (int c = 0; c < 64; ++c) gain[c] = sd[c] / average;
}

TEST_F(EmulatorTest, CalibSignalGivesBackItsOffsetsAndGains) {
  zelsim::Config config = scripted_config();
  config.signal = zelsim::SignalKind::calib;
  config.rate_multiple = 4;
  start(config);
  std::vector<int> second(8820);  // one second of sample frames at 44100 Hz
  std::iota(second.begin(), second.end(), 0);
  auto data = stream_script(second);
  ASSERT_EQ(data.size(), 8820u);

  std::vector<double> mean, gain;
  calibrate(data, mean, gain);
  for (int c = 0; c < 64; ++c) {
    EXPECT_NEAR(mean[c], (c - 32) * 1000, 1.0) << "channel " << c;
    EXPECT_NEAR(gain[c], 0.5 + c / 63.0, 1e-4) << "channel " << c;
    EXPECT_EQ(zelsim::calib_gain(c), 0.5 + c / 63.0);
    EXPECT_EQ(zelsim::calib_offset(c), (c - 32) * 1000);
  }
}

TEST_F(EmulatorTest, NoiseIsReproducibleFromItsSeedAndIndependentPerChannel) {
  zelsim::Config config = scripted_config();
  config.signal = zelsim::SignalKind::noise;
  config.seed = 7;
  start(config);
  auto first = stream_script({3, 4});
  sim_->stop();
  sim_ = std::make_unique<zelsim::Emulator>(config);
  ASSERT_TRUE(sim_->start(nullptr));
  auto again = stream_script({3, 4});
  sim_->stop();
  config.seed = 8;
  sim_ = std::make_unique<zelsim::Emulator>(config);
  ASSERT_TRUE(sim_->start(nullptr));
  auto other = stream_script({3, 4});

  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(first[1].bytes, again[1].bytes);
  EXPECT_NE(first[1].bytes, other[1].bytes);
  // Unit gain would make channels 0 and 1 equal if they shared one noise.
  EXPECT_NE(first[0].signed_sample(0, 0) - (0 - 32) * 1000,
            first[0].signed_sample(0, 1) - (1 - 32) * 1000);
}

TEST_F(EmulatorTest, ToneFollowsItsFormula) {
  zelsim::Config config = scripted_config();
  config.signal = zelsim::SignalKind::tone;
  config.tone_hz = 440;
  start(config);
  auto data = stream_script({7});
  ASSERT_EQ(data.size(), 1u);
  for (int k = 0; k < 5; ++k)
    for (int c = 0; c < 64; ++c) {
      double t = (7 * 5 + k) / 44100.0;
      double want =
          (c - 32) * 1000 + (0.5 + c / 63.0) * 100000 * std::sin(2 * std::numbers::pi * 440 * t);
      EXPECT_NEAR(data[0].signed_sample(k, c), want, 1.0);
    }
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t> &bytes) {
    char name[] = "/tmp/zelsim_test_XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(EmulatorTest, FileSignalLoopsItsSampleFrames) {
  std::vector<uint8_t> frames(3 * 192);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i / 192 + 1);
  TempFile file(frames);
  zelsim::Config config = scripted_config();
  config.signal = zelsim::SignalKind::file;
  config.signal_file = file.path();
  start(config);
  auto data = stream_script({0, 1});
  ASSERT_EQ(data.size(), 2u);
  for (int f = 0; f < 10; ++f) {
    const auto &d = data[f / 5];
    uint8_t want = static_cast<uint8_t>(f % 3 + 1);
    for (int b = 0; b < 192; ++b) ASSERT_EQ(d.bytes[4 + 192 * (f % 5) + b], want) << "frame " << f;
  }
}

TEST(EmulatorConfig, FileSignalMustHoldWholeSampleFrames) {
  TempFile odd(std::vector<uint8_t>(100, 1));
  TempFile empty(std::vector<uint8_t>{});
  for (const auto *file : {&odd, &empty}) {
    zelsim::Config config;
    config.signal = zelsim::SignalKind::file;
    config.signal_file = file->path();
    zelsim::Emulator sim(config);
    std::string error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_NE(error.find("192-byte sample frames"), std::string::npos) << error;
  }
}

}  // namespace
