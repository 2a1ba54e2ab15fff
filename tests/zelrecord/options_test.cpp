/*
 * Exercises zelrecord's command-line parse into Options, which returns an empty string on success
 * and the exact reason otherwise, and the helpers that derive numbers from the parsed options:
 * frame_limit, ring_megabytes, file_frame_limit and splits. Several tests reuse one Options across
 * parse calls, so each expectation shows that parse sets the checked field on every call.
 */
#include <gtest/gtest.h>

#include "options.h"

namespace zelrecord {
namespace {

// Thin wrapper so the tests can pass brace-initialized argument lists.
std::string Parse(const std::vector<std::string> &args, Options *o) {
  return parse(args, o);
}

TEST(Options, ShortAndLongFormsSetTheSameFields) {
  Options a;
  // -q takes no value, so "x" is taken as the output.
  ASSERT_EQ(Parse({"-D", "10.0.0.7", "-r", "22050", "-d", "2.5", "-t", "wav", "-q", "x"}, &a), "");
  Options b;
  ASSERT_EQ(Parse({"--address=10.0.0.7", "--rate", "22050", "--duration=2.5", "--type", "wav",
                   "--quiet", "x"},
                  &b),
            "");
  for (const Options &o : {a, b}) {
    EXPECT_EQ(o.address, "10.0.0.7");
    EXPECT_EQ(o.rate, 22050);
    EXPECT_DOUBLE_EQ(o.duration_s, 2.5);
    EXPECT_EQ(o.type, FileType::wav);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.output, "x");
  }
}

TEST(Options, ShortOptionsTakeAttachedValuesAndGroup) {
  Options o;
  ASSERT_EQ(Parse({"-qs441", "-D127.0.0.3", "out.raw"}, &o), "");
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.frames, 441);
  EXPECT_EQ(o.address, "127.0.0.3");
}

TEST(Options, DefaultsRecordRawFromTheLocalArrayUntilStopped) {
  Options o;
  // "-" means standard output; rate 0 means no rate was chosen, a frame limit of 0 means no limit,
  // and wait_frame -1 means no frame to wait for.
  ASSERT_EQ(Parse({"-"}, &o), "");
  EXPECT_EQ(o.address, "127.0.0.2");
  EXPECT_EQ(o.type, FileType::raw);
  EXPECT_EQ(o.rate, 0);
  EXPECT_EQ(frame_limit(o, 44100), 0);
  EXPECT_EQ(o.wait_frame, -1);
  EXPECT_FALSE(o.slave || o.fix_delay || o.quiet);
}

TEST(Options, TypeFollowsTheExtensionUnlessGiven) {
  Options o;
  ASSERT_EQ(Parse({"take.wav"}, &o), "");
  EXPECT_EQ(o.type, FileType::wav);
  ASSERT_EQ(Parse({"take.rf64"}, &o), "");
  EXPECT_EQ(o.type, FileType::rf64);
  ASSERT_EQ(Parse({"take.h5"}, &o), "");
  EXPECT_EQ(o.type, FileType::h5);
  ASSERT_EQ(Parse({"-t", "h5", "take"}, &o), "");
  EXPECT_EQ(o.type, FileType::h5);
  // An explicit -t wins over the extension: take.wav is recorded raw.
  ASSERT_EQ(Parse({"-t", "raw", "take.wav"}, &o), "");
  EXPECT_EQ(o.type, FileType::raw);
}

TEST(Options, CaptureSwitchesReachTheirFields) {
  Options o;
  ASSERT_EQ(Parse({"--slave", "--wait-frame", "65535", "--drop", "12", "--fix-delay", "--mean", "m",
                   "--gain", "g", "--ring", "16", "-"},
                  &o),
            "");
  EXPECT_TRUE(o.slave);
  EXPECT_EQ(o.wait_frame, 65535);
  EXPECT_EQ(o.drop, 12);
  EXPECT_TRUE(o.fix_delay);
  EXPECT_EQ(o.mean_file, "m");
  EXPECT_EQ(o.gain_file, "g");
  EXPECT_EQ(o.ring_mb, 16);
}

TEST(Options, RingGrowsToHoldTheSilenceLimitUnlessGiven) {
  Options o;
  ASSERT_EQ(Parse({"x"}, &o), "");
  EXPECT_EQ(o.silence_limit_s, 10);
  // The default 10 s silence limit sizes the ring from 12 s: 12 × 44100 × 192 = 101,606,400 bytes,
  // about 96.9 MiB, giving 97.
  EXPECT_EQ(ring_megabytes(o), 97) << "12 s at 44100 Hz";
  ASSERT_EQ(Parse({"--silence-limit", "0.5", "x"}, &o), "");
  // A short limit is raised to the 64 MB floor.
  EXPECT_EQ(ring_megabytes(o), 64);
  ASSERT_EQ(Parse({"--silence-limit", "3600", "x"}, &o), "");
  // A long limit is capped at 2047 MB.
  EXPECT_EQ(ring_megabytes(o), 2047);
  ASSERT_EQ(Parse({"--silence-limit", "30", "--ring", "32", "x"}, &o), "");
  // An explicit --ring is kept even though 30 s would need more.
  EXPECT_EQ(ring_megabytes(o), 32);
}

TEST(Options, DoubleDashMakesTheNextArgumentTheOutput) {
  Options o;
  // After "--", an argument starting with '-' is the output, not an option.
  ASSERT_EQ(Parse({"-q", "--", "-take.raw"}, &o), "");
  EXPECT_EQ(o.output, "-take.raw");
}

TEST(Options, DurationBecomesFramesAtTheArraysRate) {
  Options o;
  ASSERT_EQ(Parse({"-d", "0.5", "x"}, &o), "");
  // Duration times the rate passed in: 0.5 × 44100 = 22050, and 0.5 × 22050 = 11025.
  EXPECT_EQ(frame_limit(o, 44100), 22050);
  EXPECT_EQ(frame_limit(o, 22050), 11025);
  ASSERT_EQ(Parse({"-s", "7", "x"}, &o), "");
  // A frame count from -s is used as is, whatever the rate.
  EXPECT_EQ(frame_limit(o, 44100), 7);
}

TEST(Options, BadArgumentsAreRefusedWithAReason) {
  // The datagram checks use the given rate, else 44100: 0.0001 s × 44100 = 4.41 frames is less
  // than the five of a datagram.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no output file given ('-' for standard output)"},
      {{"a", "b"}, "more than one output file given: 'b'"},
      {{"-r", "48000", "x"}, "invalid rate '48000': the array runs at 22050 or 44100 Hz"},
      {{"-D", "array.local", "x"}, "invalid address 'array.local' (dotted IPv4, e.g. 127.0.0.2)"},
      {{"-d", "-1", "x"}, "invalid duration '-1' (seconds, 0 for no limit)"},
      {{"-d", "3s", "x"}, "invalid duration '3s' (seconds, 0 for no limit)"},
      {{"-s", "1e3", "x"}, "invalid frame count '1e3' (0 for no limit)"},
      {{"-t", "flac", "x"}, "invalid file type 'flac' (raw, wav, rf64 or h5)"},
      {{"--wait-frame", "65536", "x"}, "invalid frame number '65536' (0 to 65535)"},
      {{"--ring", "8", "x"}, "invalid ring size '8' (16 to 2047)"},
      {{"--silence-limit", "0.05", "x"}, "invalid silence limit '0.05' (seconds, 0.1 to 3600)"},
      {{"--silence-limit", "3601", "x"}, "invalid silence limit '3601' (seconds, 0.1 to 3600)"},
      {{"-x", "out"}, "unknown option '-x'"},
      {{"--speed", "1", "x"}, "unknown option '--speed'"},
      {{"x", "-d"}, "option -d needs a value"},
      {{"--quiet=yes", "x"}, "option --quiet takes no value"},
      {{"-d", "1", "-s", "5", "x"}, "give a duration (-d) or a frame count (-s), not both"},
      {{"--mean", "m", "x"}, "normalization needs both --mean FILE and --gain FILE"},
      {{"-t", "wav", "-"}, "standard output takes raw only, not wav"},
      {{"--max-file-time", "0", "x"}, "invalid file time '0' (a positive number)"},
      {{"--max-file-time", "-5", "x"}, "invalid file time '-5' (a positive number)"},
      {{"--max-file-size", "nan", "x"}, "invalid file size 'nan' (a positive number)"},
      {{"--max-file-size", "1MB", "x"}, "invalid file size '1MB' (a positive number)"},
      {{"--max-file-time", "5", "-"},
       "standard output cannot be split into files: give a file name"},
      {{"--max-file-time", "0.0001", "x"},
       "--max-file-time 0.0001 s is too short to hold one datagram (5 frames at 44100 Hz)"},
      {{"-r", "22050", "--max-file-time", "0.0002", "x"},
       "--max-file-time 0.0002 s is too short to hold one datagram (5 frames at 22050 Hz)"},
      {{"--max-file-size", "0.0009", "x"},
       "--max-file-size 0.0009 MB is too small to hold one datagram in a raw file"},
      {{"--max-file-size", "0.25", "x.h5"},
       "--max-file-size 0.25 MB is too small to hold one datagram in a h5 file"},
  };
  // Each case parses into a fresh Options, so no field carries over from an earlier case.
  for (const auto &[args, message] : cases) {
    Options o;
    EXPECT_EQ(Parse(args, &o), message);
  }
}

// Files hold whole frames up to the first limit they reach; a datagram's five frames are the
// least a file may take.
TEST(Options, FileLimitsBecomeFramesPerFile) {
  struct Case {
    std::vector<std::string> args;
    int rate;
    int64_t frames;
  };
  // Worked limits: 5 s × 44100 = 220500; 1 MB raw is 1048576 / 192 = 5461 whole frames; 0.00092 MB
  // is about 964 bytes, or 5 frames; wav takes 4096 bytes off before dividing; 0.000114 × 44100 is
  // about 5.03, so 5; with two limits the smaller wins, as 0.01 s gives 441 against 5461.
  const std::vector<Case> cases = {
      {{"x.wav"}, 44100, 0},
      {{"--max-file-time", "5", "x.wav"}, 44100, 220500},
      {{"--max-file-time", "5", "x.wav"}, 22050, 110250},
      {{"--max-file-time", "0.000114", "x.raw"}, 44100, 5},
      {{"--max-file-size", "1", "x.raw"}, 44100, 5461},
      {{"--max-file-size", "0.00092", "x.raw"}, 44100, 5},
      {{"--max-file-size", "1", "x.wav"}, 44100, (1048576 - 4096) / 192},
      {{"--max-file-size", "1", "x.h5"}, 44100, 3 * 1024},
      {{"--max-file-time", "60", "--max-file-size", "1", "x.raw"}, 44100, 5461},
      {{"--max-file-time", "0.01", "--max-file-size", "1", "x.raw"}, 44100, 441},
  };
  for (const Case &c : cases) {
    Options o;
    ASSERT_EQ(Parse(c.args, &o), "") << c.args[0];
    std::string why;
    // Accepted cases leave `why` empty, and splits is true exactly when a per-file limit exists.
    EXPECT_EQ(file_frame_limit(o, c.rate, &why), c.frames) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(why, "");
    EXPECT_EQ(splits(o), c.frames > 0);
  }
  // At the array's real rate a file time the higher rate allowed may still be too short.
  Options o;
  // Parse judges the time at 44100, where 0.00015 s is about 6.6 frames; at the array's 22050 it
  // is about 3.3, so file_frame_limit gives 0 and explains why.
  ASSERT_EQ(Parse({"--max-file-time", "0.00015", "x"}, &o), "");
  std::string why;
  EXPECT_EQ(file_frame_limit(o, 22050, &why), 0);
  EXPECT_EQ(why,
            "--max-file-time 0.00015 s is too short to hold one datagram (5 frames at 22050 Hz)");
}

TEST(Options, HelpNeedsNoOutput) {
  Options o;
  // Help is accepted with no output, whereas an empty argument list is refused.
  ASSERT_EQ(Parse({"--help"}, &o), "");
  EXPECT_TRUE(o.help);
  ASSERT_EQ(Parse({"-h"}, &o), "");
  EXPECT_TRUE(o.help);
}

}  // namespace
}  // namespace zelrecord
