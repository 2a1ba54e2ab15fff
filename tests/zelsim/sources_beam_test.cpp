// The emulator's point sources as a beamformer sees them: found where they were put, and heard
// apart when listened to.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <zelbeam.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>

#include "cli.h"
#include "payload.h"
#include "temp_dir.h"

namespace {

// 8192 frames are about 0.19 s at 44100 Hz.
constexpr int kFrames = 8192;
constexpr const char *kGeometry = ZELSIM_TEST_DATA "/beam-reference/array_64.xml";
constexpr int M = zelsim::kChannels;

// The samples of kFrames frames from datagram `from` on as the emulator puts them on the wire,
// as floats.
std::vector<float> stream_of(const zelsim::Config &config, int from = 0, int frames = kFrames) {
  zelsim::detail::PayloadSource source;
  std::string why;
  EXPECT_TRUE(source.load(config, &why)) << why;
  std::vector<float> samples(static_cast<size_t>(frames) * M);
  std::vector<uint8_t> payload(zelsim::kPayloadBytes);
  // One datagram beyond frames / kFramesPerDatagram covers any remainder; samples past the buffer
  // are skipped by the break below.
  for (int d = 0; d < frames / zelsim::kFramesPerDatagram + 1; ++d) {
    // The datagram number is from + d, so `from` counts datagrams, not frames.
    source.fill(static_cast<uint16_t>(d), static_cast<uint64_t>(from) + static_cast<uint64_t>(d),
                44100, payload.data());
    for (int i = 0; i < zelsim::kFramesPerDatagram * M; ++i) {
      size_t at = static_cast<size_t>(d) * zelsim::kFramesPerDatagram * M + i;
      if (at >= samples.size()) break;
      const uint8_t *b = &payload[3 * i];
      // The three payload bytes hold one sample, most significant first.
      int32_t v = (b[0] << 16) | (b[1] << 8) | b[2];
      // XOR then subtract sign-extends 24 bits: 0xFFFFFF gives 0x7FFFFF - 0x800000 = -1, and
      // 0x800000 gives -8388608; dividing by 2^23 maps the result into [-1, 1).
      samples[at] = static_cast<float>((v ^ 0x800000) - 0x800000) / 8388608.0f;
    }
  }
  return samples;
}

using Beam = std::unique_ptr<zelbeam_t, decltype(&zelbeam_delete)>;

Beam beamformer_over_the_reference_grid() {
  zelbeam_error err = ZELBEAM_OK;
  std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)> geometry(
      zelbeam_geometry_read(kGeometry, &err), zelbeam_geometry_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  // The maps below are 41 by 41 and place x = 0.10 at i = 30, consistent with 0.01 m steps
  // starting from -0.2 m.
  const zelbeam_grid_t grid{-0.2, 0.2, -0.2, 0.2, -0.3, 0.01};
  // A beamformer that cannot be made comes back null, which each test asserts against.
  return Beam(zelbeam_create(geometry.get(), &grid, nullptr, &err), zelbeam_delete);
}

TEST(SourcesUnderTheBeamformer, MovingSourceFoundAlongItsPath) {
  zelsim::cli::Options o;
  ASSERT_EQ(zelsim::cli::parse(
                {"--geometry", kGeometry, "--source-path", "-0.15,0,-0.3:0.15,0,-0.3:2"}, &o),
            "");
  Beam beam = beamformer_over_the_reference_grid();
  ASSERT_NE(beam, nullptr);
  // 8192 frames (0.19 s) centred on 0.5 s, 1 s and 2 s: x = -0.075, 0 and 0.15 (the turn).
  for (auto [seconds, i] : {std::pair{0.5, 12.5}, {1.0, 20.0}, {2.0, 35.0}}) {
    // The start is backed off by half the window and rounded down to a whole datagram: at 1 s,
    // 44100 - 4096 = 40004 frames.
    const int from = static_cast<int>(seconds * 44100 - kFrames / 2.0) / zelsim::kFramesPerDatagram;
    const std::vector<float> samples = stream_of(o.config, from);
    std::vector<double> map(41 * 41);
    zelbeam_peak_t peak{};
    zelbeam_error err = ZELBEAM_OK;
    zelbeam_map_signal(beam.get(), samples.data(), kFrames, M, 8000, ZELBEAM_BAND_THIRD, map.data(),
                       &peak, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    // x = -0.075 falls at i = 12.5, halfway between grid points, so a tolerance of 1 accepts
    // either neighbour.
    EXPECT_LE(std::abs(peak.i - i), 1.0) << seconds << " s";
    // j = 20 is y = 0, the path's constant y.
    EXPECT_LE(std::abs(peak.j - 20), 1) << seconds << " s";
  }
}

TEST(SourcesUnderTheBeamformer, BothSourcesFoundAtFourAndEightKilohertz) {
  zelsim::cli::Options o;
  ASSERT_EQ(zelsim::cli::parse({"--geometry", kGeometry, "--source", "0.1,-0.05,-0.3", "--source",
                                "-0.12,0.08,-0.3,54"},
                               &o),
            "");
  const std::vector<float> samples = stream_of(o.config);

  Beam beam = beamformer_over_the_reference_grid();
  ASSERT_NE(beam, nullptr);
  zelbeam_error err = ZELBEAM_OK;
  for (double hz : {4000.0, 8000.0}) {
    std::vector<double> map(41 * 41);
    zelbeam_peak_t peak{};
    // The same samples are mapped in the third-octave band at each centre frequency.
    zelbeam_map_signal(beam.get(), samples.data(), kFrames, M, hz, ZELBEAM_BAND_THIRD, map.data(),
                       &peak, &err);
    ASSERT_EQ(err, ZELBEAM_OK);
    EXPECT_LE(std::abs(peak.i - 30), 1) << hz << " Hz";  // x = 0.10
    EXPECT_LE(std::abs(peak.j - 15), 1) << hz << " Hz";  // y = -0.05
    // The quieter source is the highest point of its neighbourhood, at (-0.12, 0.08).
    int bi = 0, bj = 0;
    // A 9 by 9 window around i = 8, j = 28, which is x = -0.12, y = 0.08. The `bi == 0` term makes
    // the first point visited the starting best, since bi is outside the window until then.
    for (int i = 8 - 4; i <= 8 + 4; ++i)
      for (int j = 28 - 4; j <= 28 + 4; ++j)
        if (map[i * 41 + j] > map[bi * 41 + bj] || bi == 0) bi = i, bj = j;
    EXPECT_LE(std::abs(bi - 8), 1) << hz << " Hz";
    EXPECT_LE(std::abs(bj - 28), 1) << hz << " Hz";
  }
}

// A sine of `hz` at `rate` into a mono float WAV of `seconds`.
void write_tone(const std::filesystem::path &path, double hz, int rate = 44100,
                double seconds = 1.0, int channels = 1) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  // Float samples keep the sine at amplitude 0.5 without quantising it.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(path.c_str(), SFM_WRITE, &info),
                                                     sf_close);
  ASSERT_TRUE(file) << sf_strerror(nullptr);
  // Truncated to whole frames: 1 s at 22050 Hz is 22050 frames.
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> x(frames * static_cast<size_t>(channels));
  for (size_t n = 0; n < x.size(); ++n) {
    const size_t frame = n / static_cast<size_t>(channels);  // every channel the same
    x[n] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
  }
  ASSERT_EQ(sf_writef_float(file.get(), x.data(), static_cast<sf_count_t>(frames)),
            static_cast<sf_count_t>(frames));
}

// The level in dB of the `hz` component of y (Hann-windowed, so the other tone does not leak).
double tone_db(const std::vector<double> &y, double hz) {
  std::complex<double> sum = 0;
  const size_t n = y.size();
  for (size_t k = 0; k < n; ++k) {
    // Hann window over the whole vector, zero at both ends, which keeps the other tone's energy
    // out of this bin.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / (n - 1));
    // A single DFT bin at `hz`, taking the signal's rate as 44100 Hz.
    sum += w * y[k] * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(k) / 44100);
  }
  // The scale is arbitrary but the same for both tones, so only differences between two calls mean
  // anything; an all-zero input gives -inf.
  return 20 * std::log10(std::abs(sum));
}

std::vector<double> listen_at(const std::vector<float> &samples, const double *xyz) {
  zelbeam_error err = ZELBEAM_OK;
  std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)> geometry(
      zelbeam_geometry_read(kGeometry, &err), zelbeam_geometry_free);
  std::unique_ptr<zelbeam_listener_t, decltype(&zelbeam_listener_free)> listener(
      zelbeam_listener_create(geometry.get(), xyz, 1, nullptr, &err), zelbeam_listener_free);
  EXPECT_EQ(err, ZELBEAM_OK);
  std::vector<float> out(kFrames);
  const size_t n = zelbeam_listener_push(listener.get(), samples.data(), kFrames, M, out.data(),
                                         out.size(), &err);
  EXPECT_EQ(err, ZELBEAM_OK);
  // Only the n samples the listener says it produced are kept.
  return {out.begin(), out.begin() + static_cast<long>(n)};
}

// A 2 kHz tone from A and a 3 kHz tone from B at equal level, as recorded signals: listening
// at each point brings its own tone well above the other, where one microphone hears both alike.
TEST(SourcesUnderTheListener, EachPointsToneStandsOutWhereItIsListenedTo) {
  zeltest::TempDir dir;
  write_tone(dir / "2k.wav", 2000);
  write_tone(dir / "3k.wav", 3000);
  zelsim::cli::Options o;
  ASSERT_EQ(zelsim::cli::parse({"--geometry", kGeometry, "--source", "0.10,-0.05,-0.30",
                                "--source-signal", (dir / "2k.wav").string(), "--source",
                                "-0.12,0.08,-0.30", "--source-signal", (dir / "3k.wav").string()},
                               &o),
            "");
  const std::vector<float> samples = stream_of(o.config);
  const double a[3] = {0.10, -0.05, -0.30}, b[3] = {-0.12, 0.08, -0.30};
  const std::vector<double> at_a = listen_at(samples, a), at_b = listen_at(samples, b);
  // Positive values mean the tone of the point listened to is the louder one.
  const double a_apart = tone_db(at_a, 2000) - tone_db(at_a, 3000);
  const double b_apart = tone_db(at_b, 3000) - tone_db(at_b, 2000);
  EXPECT_GE(a_apart, 12.0);
  EXPECT_GE(b_apart, 12.0);
  // A single microphone: the tones differ only by the two distances' spreading, within a few dB
  // anywhere on the array and by a fraction of one at its centre.
  double least = 1e9, most = -1e9, central = 0, nearest = 1e9;
  for (int m = 0; m < M; ++m) {
    std::vector<double> mic(kFrames);
    // The stream is interleaved frame by frame, so microphone m's sample n sits at n * M + m.
    for (int n = 0; n < kFrames; ++n) mic[n] = samples[static_cast<size_t>(n) * M + m];
    const double apart = tone_db(mic, 2000) - tone_db(mic, 3000);
    least = std::min(least, apart);
    most = std::max(most, apart);
    // Distance from the array's axis in the x-y plane; the microphone closest to it gives the
    // central figure.
    const double r = std::hypot(o.config.microphones[m][0], o.config.microphones[m][1]);
    if (r < nearest) nearest = r, central = apart;
  }
  // The figures are printed so the margins can be seen even when the checks pass.
  std::printf(
      "at A: 2 kHz - 3 kHz = %.2f dB; at B: 3 kHz - 2 kHz = %.2f dB; single microphones "
      "%.2f to %.2f dB, the central one %.2f dB\n",
      a_apart, b_apart, least, most, central);
  EXPECT_LE(std::fabs(central), 2.0);
  EXPECT_LE(std::max(-least, most), 6.0);
}

// Recorded signals that cannot be played are refused with a message naming the file.
TEST(SourcesUnderTheListener, UnplayableSignalsAreRefused) {
  zeltest::TempDir dir;
  write_tone(dir / "mono.wav", 2000);
  // Two channels of 0.1 s, refused for not being mono.
  write_tone(dir / "stereo.wav", 2000, 44100, 0.1, 2);
  // Right channel count but a rate that differs from the array's 44100 Hz.
  write_tone(dir / "22k.wav", 2000, 22050);
  // A 0 Hz sine is all zeros, since sin(0) = 0.
  write_tone(dir / "silent.wav", 0);
  std::FILE *junk = std::fopen((dir / "junk.wav").c_str(), "w");
  ASSERT_NE(junk, nullptr);
  // A RIFF tag with no valid header behind it, so libsndfile cannot read the file.
  std::fputs("RIFF and nothing more", junk);
  std::fclose(junk);
  const std::string mono = (dir / "mono.wav").string();
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--source-signal", mono, "--source", "0,0,-0.3"}, "follows the --source"},
      {{"--source", "0,0,-0.3", "--source-signal", (dir / "junk.wav").string()}, "cannot read"},
      {{"--source", "0,0,-0.3", "--source-signal", (dir / "none.wav").string()}, "cannot read"},
      {{"--source", "0,0,-0.3", "--source-signal", (dir / "stereo.wav").string()},
       "2 channels: a source signal is mono"},
      {{"--source", "0,0,-0.3", "--source-signal", (dir / "22k.wav").string()},
       "is at 22050 Hz, the array at 44100 Hz"},
      {{"--source", "0,0,-0.3", "--source-signal", (dir / "silent.wav").string()}, "silent"},
      {{"--source", "0,0,-0.3", "--source-signal", mono, "--source-signal", mono}, "has one"},
      {{"--source", "0,0,-0.3", "--source-signal", mono, "--speed", "22050"}, "the array at 22050"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--geometry", kGeometry};
    args.insert(args.end(), c.args.begin(), c.args.end());
    zelsim::cli::Options o;
    const std::string why = zelsim::cli::parse(args, &o);
    // Only a telling part of each message is checked, not its whole text.
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// The source's level is its signal's rms at 1 m, whatever the recording's own amplitude: each
// microphone hears rms 10^(L/20) * 20 uPa / r.
TEST(SourcesUnderTheListener, RecordedSignalPlaysAtTheSourcesLevel) {
  zeltest::TempDir dir;
  write_tone(dir / "mono.wav", 2000);
  zelsim::cli::Options o;
  ASSERT_EQ(zelsim::cli::parse({"--geometry", kGeometry, "--source", "0.05,0,-0.3,70",
                                "--source-signal", (dir / "mono.wav").string(), "--speed", "44100"},
                               &o),
            "");
  const std::vector<float> samples = stream_of(o.config);
  // The first, a middle and the last microphone.
  for (int m : {0, 31, 63}) {
    double squares = 0;
    for (int n = 0; n < kFrames; ++n) {
      const double v = samples[static_cast<size_t>(n) * M + m];
      squares += v * v;
    }
    const auto &mic = o.config.microphones[m];
    // Distance from the source at (0.05, 0, -0.3) to the microphone.
    const double r = std::hypot(mic[0] - 0.05, mic[1], mic[2] + 0.3);
    // 70 dB gives 2e-5 * 3162.3 = 0.0632 at 1 m, or 0.211 at r = 0.3 m, although the file's own
    // rms is 0.354; the tolerance shrinks with distance in the same way.
    EXPECT_NEAR(std::sqrt(squares / kFrames), 2e-5 * std::pow(10.0, 70 / 20.0) / r, 2e-3 / r)
        << "microphone " << m;
  }
}

// At 1.6 kHz the conventional map of two sources 0.25 m apart, the second 6 dB weaker, has one
// maximum within 15 dB; CLEAN-SC's local maxima hold both, each within 0.02 m.
TEST(SourcesUnderTheBeamformer, CleanScSeparatesWhatTheConventionalMapBlurs) {
  zelsim::cli::Options o;
  ASSERT_EQ(zelsim::cli::parse({"--geometry", kGeometry, "--source", "0.1,-0.05,-0.3", "--source",
                                "-0.12,0.08,-0.3,54"},
                               &o),
            "");
  // 1.5 s at 44100 Hz.
  constexpr int frames = 66150;  // 1.5 s
  const std::vector<float> samples = stream_of(o.config, 0, frames);
  Beam beam = beamformer_over_the_reference_grid();
  ASSERT_NE(beam, nullptr);
  std::vector<double> map(41 * 41);
  zelbeam_peak_t found[8];
  zelbeam_error err = ZELBEAM_OK;
  zelbeam_map_signal(beam.get(), samples.data(), frames, M, 1600, ZELBEAM_BAND_THIRD, map.data(),
                     nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  // At most 8 local maxima are returned in `found`.
  int n = zelbeam_map_sources(beam.get(), map.data(), found, 8, &err);
  ASSERT_GE(n, 1);
  int within_15 = 0;
  // Each comparison adds 1 when true, and found[0] counts itself, so 1 means no other maximum
  // within 15 dB of it.
  for (int k = 0; k < n; ++k) within_15 += found[k].level_db >= found[0].level_db - 15;
  EXPECT_EQ(within_15, 1);

  zelbeam_method_settings_t cleansc;
  zelbeam_method_default(&cleansc);
  cleansc.method = ZELBEAM_METHOD_CLEANSC;
  // The same beamformer is switched to CLEAN-SC and the same samples are mapped again.
  zelbeam_set_method(beam.get(), &cleansc, &err);
  zelbeam_map_signal(beam.get(), samples.data(), frames, M, 1600, ZELBEAM_BAND_THIRD, map.data(),
                     nullptr, &err);
  ASSERT_EQ(err, ZELBEAM_OK);
  n = zelbeam_map_sources(beam.get(), map.data(), found, 8, &err);
  for (const auto &[x, y] : {std::pair{0.10, -0.05}, {-0.12, 0.08}}) {
    int near = -1;
    for (int k = 0; k < n && near < 0; ++k) {
      // The 1e-9 keeps a distance of exactly 0.02 m on the 0.01 m grid from failing through
      // rounding.
      if (std::hypot(found[k].x - x, found[k].y - y) <= 0.02 + 1e-9) near = k;
    }
    ASSERT_GE(near, 0) << x << ", " << y;
    std::printf("CLEAN-SC source near (%.2f, %.2f): (%.2f, %.2f) %.2f dB\n", x, y, found[near].x,
                found[near].y, found[near].level_db);
  }
}

}  // namespace
