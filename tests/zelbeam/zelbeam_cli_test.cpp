// The zelbeam program: the reference maps through it, every recording type, and what it refuses.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "beam_reference.h"
#include "temp_dir.h"

namespace {

const std::string kData = ZELBEAM_TEST_DATA;
const std::string kGeometry = kData + "/array_64.xml";
const std::string kRaw = kData + "/two_sources.raw";
const std::string kGrid = "-0.2,0.2,-0.2,0.2,-0.3,0.01";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs zelbeam with `args` (each quoted for the shell).
Outcome zelbeam(const std::vector<std::string> &args, const zeltest::TempDir &dir) {
  // ZELBEAM_PATH is a string literal, so it joins the quotes at compile time; each argument is
  // wrapped in single quotes so spaces, commas and equals signs reach the program as one word.
  std::string command = "'" ZELBEAM_PATH "'";
  for (const std::string &a : args) command += " '" + a + "'";
  // Both streams go to the same two files in `dir`, truncated by each run, so an Outcome only ever
  // holds the output of its own run.
  command += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  Outcome run;
  // std::system returns a wait status rather than the exit code, so it is decoded below.
  const int raw = std::system(command.c_str());
  // A run that ended by a signal, or did not exit normally, keeps the status -1, which no case
  // expects.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(dir / "out");
  run.err = slurp(dir / "err");
  return run;
}

// The float64 values of a .npy file written by zelbeam, after checking its header.
std::vector<double> read_npy(const std::filesystem::path &path, const std::string &shape) {
  // The .npy layout checked here is a 6-byte magic with version 1.0, a 2-byte little-endian header
  // length, then the header dictionary, then the data.
  const std::string bytes = slurp(path);
  EXPECT_GE(bytes.size(), 10u);
  // Stops before substr(10, ...) would throw on a file shorter than the fixed prefix.
  if (bytes.size() < 10) return {};
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // Little-endian u16: bytes 0x76 0x00 give a header of 118, so the data starts at 128.
  const size_t header = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8);
  const std::string dict = bytes.substr(10, header);
  EXPECT_NE(dict.find("'descr': '<f8'"), std::string::npos) << dict;
  EXPECT_NE(dict.find("'shape': " + shape), std::string::npos) << dict;
  // The prefix plus the header must be padded to a multiple of 64; for example 10 + 118 = 128
  // passes.
  EXPECT_EQ((10 + header) % 64, 0u);
  // Any trailing bytes short of a whole double are dropped by the division. The values are copied
  // as host doubles, which matches '<f8' only on a little-endian host.
  std::vector<double> values((bytes.size() - 10 - header) / sizeof(double));
  std::memcpy(values.data(), bytes.data() + 10 + header, values.size() * sizeof(double));
  return values;
}

std::vector<double> reference_map(const std::string &name) {
  return zeltest::f64_values(kData + "/maps/" + name + ".f64");
}

TEST(ZelbeamProgram, GivesTheNineReferenceMaps) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"b1024_o50_truelevel_rdiag1_third_2000", {"--freq", "2000"}},
      {"b1024_o50_truelevel_rdiag1_third_4000", {"--freq", "4000"}},
      {"b1024_o50_truelevel_rdiag1_third_8000", {"--freq", "8000"}},
      {"b1024_o50_truelevel_rdiag1_octave_4000", {"--freq", "4000", "--band", "octave"}},
      {"b1024_o50_truelevel_rdiag1_bin_4000", {"--freq", "4000", "--band", "bin"}},
      {"b1024_o50_classic_rdiag0_third_4000",
       {"--freq", "4000", "--steer", "classic", "--diagonal", "keep"}},
      {"b1024_o50_inverse_rdiag1_third_4000", {"--freq", "4000", "--steer", "inverse"}},
      {"b1024_o50_truelocation_rdiag1_third_4000", {"--freq", "4000", "--steer=true-location"}},
      {"b256_o0_truelevel_rdiag1_third_8000",
       {"--freq", "8000", "--block", "256", "--overlap", "0"}},
  };
  zeltest::TempDir dir;
  for (const Case &c : cases) {
    std::vector<std::string> args = {
        "--geometry", kGeometry, "--grid", kGrid, "-o", (dir / "map.npy").string(), kRaw};
    // The case's options go in front, so the input path stays the last argument.
    args.insert(args.begin(), c.options.begin(), c.options.end());
    const Outcome run = zelbeam(args, dir);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    // The shape text is matched as numpy formats it, with a space after the comma; kGrid's 0.4
    // span at a 0.01 step gives 41 points on each of x and y.
    const std::vector<double> map = read_npy(dir / "map.npy", "(41, 41)");
    const std::vector<double> want = reference_map(c.name);
    ASSERT_EQ(map.size(), 41u * 41u) << c.name;
    ASSERT_EQ(want.size(), 41u * 41u) << c.name;
    // The peak is taken from the reference, and the program's map must have its maximum at the
    // same index.
    const auto peak = std::max_element(want.begin(), want.end()) - want.begin();
    EXPECT_EQ(std::max_element(map.begin(), map.end()) - map.begin(), peak) << c.name;
    double worst = 0;
    // Only points within 20 dB of the reference peak are compared; quieter points are not checked.
    for (size_t k = 0; k < want.size(); ++k)
      if (want[k] >= want[peak] - 20) worst = std::max(worst, std::fabs(map[k] - want[k]));
    EXPECT_LT(worst, 0.1) << c.name;
    char line[64];
    // Every case expects the same peak position on stdout, with only the level changing, printed
    // to three decimals from the reference's peak value.
    std::snprintf(line, sizeof line, "peak 0.100 -0.050 -0.300 %.3f dB\n", want[peak]);
    EXPECT_EQ(run.out, line) << c.name;
  }
}

// The member `name` of an .npz archive of stored members: the .npy bytes after its local header.
std::string npz_member(const std::string &archive, const std::string &name) {
  // Assumes stored (uncompressed) members, so each member's data length equals the size field and
  // the next local header follows right after it.
  const std::string file = name + ".npy";
  // Each local file header is 30 fixed bytes; fewer than that left ends the walk.
  for (size_t at = 0; at + 30 <= archive.size();) {
    EXPECT_EQ(archive.compare(at, 4, "PK\x03\x04"), 0) << "a local header at " << at;
    // If the walk runs past the last member onto bytes that are not a local header, the
    // expectation fails and "" is returned, so each lookup is expected to find its member.
    if (archive.compare(at, 4, "PK\x03\x04") != 0) return "";
    const auto u16 = [&](size_t i) {
      return static_cast<size_t>(static_cast<uint8_t>(archive[i]) |
                                 (static_cast<uint8_t>(archive[i + 1]) << 8));
    };
    // The 32-bit size at offset 22 is read as two little-endian halves; for a stored member it is
    // also the data length.
    const size_t size = u16(at + 22) | (u16(at + 24) << 16);
    // The data begins after the fixed 30 bytes, the file name (length at offset 26) and the extra
    // field (length at offset 28).
    const size_t name_length = u16(at + 26), data_at = at + 30 + name_length + u16(at + 28);
    // Member names carry the .npy suffix, so a name such as "4000" matches "4000.npy" exactly.
    if (archive.compare(at + 30, name_length, file) == 0) return archive.substr(data_at, size);
    at = data_at + size;
  }
  return "";
}

// Several frequencies from one reading: one peak line each in the order given, and one .npz
// holding each map under the frequency as written, equal to that frequency's own map.
TEST(ZelbeamProgram, SeveralFrequenciesGiveOneNpzAndAPeakLineEach) {
  zeltest::TempDir dir;
  // "2000.0" is kept as written so the test shows the member is named by the text given, not by a
  // normalised number.
  const std::vector<std::string> freqs = {"8000", "2000.0", "4000"};
  const Outcome all = zelbeam({"--geometry", kGeometry, "--grid", kGrid, "--freq",
                               "8000,2000.0,4000", "-o", (dir / "maps.npz").string(), kRaw},
                              dir);
  // The order 8000, 2000.0, 4000 is not sorted, so the line check below shows that the output
  // follows the given order.
  ASSERT_EQ(all.status, 0) << all.err;
  const std::string archive = slurp(dir / "maps.npz");
  std::string lines;
  for (const std::string &f : freqs) {
    const Outcome one = zelbeam({"--geometry", kGeometry, "--grid", kGrid, "--freq", f, "-o",
                                 (dir / "one.npy").string(), kRaw},
                                dir);
    ASSERT_EQ(one.status, 0) << one.err;
    lines += one.out;
    // Each archive member must be byte-for-byte the .npy file of a single-frequency run, header
    // included.
    EXPECT_EQ(npz_member(archive, f), slurp(dir / "one.npy")) << f;
  }
  // Concatenating the single runs' stdout in the given order must reproduce the combined run's
  // stdout exactly.
  EXPECT_EQ(all.out, lines);
  // The member is written to disk so read_npy can check its header too.
  std::ofstream(dir / "x.npy", std::ios::binary) << npz_member(archive, "x");
  const std::vector<double> x = read_npy(dir / "x.npy", "(41,)");
  ASSERT_EQ(x.size(), 41u);
  EXPECT_DOUBLE_EQ(x[0], -0.2);
  // x[30] = -0.2 + 30 × 0.01 = 0.1, compared within 1e-12 to allow for rounding in the grid's
  // construction.
  EXPECT_NEAR(x[30], 0.1, 1e-12);
  EXPECT_NE(npz_member(archive, "y"), "");
}

// The reference recording's samples as 24-bit integers, frames x 64.
std::vector<int32_t> reference_samples() {
  const std::string raw = slurp(kRaw);
  // A trailing partial sample of fewer than 3 bytes is ignored.
  std::vector<int32_t> ints(raw.size() / 3);
  for (size_t i = 0; i < ints.size(); ++i) {
    const auto *b = reinterpret_cast<const uint8_t *>(&raw[3 * i]);
    // Big-endian 24-bit sign extension: 0xFFFFFF ^ 0x800000 = 0x7FFFFF, and minus 0x800000 gives
    // -1; 0x7FFFFF becomes 0xFFFFFF, and minus 0x800000 gives 8388607.
    ints[i] = (((b[0] << 16) | (b[1] << 8) | b[2]) ^ 0x800000) - 0x800000;
  }
  return ints;
}

// A 64-channel, 24-bit WAV file of the given samples.
void write_wav(const std::string &path, const std::vector<int32_t> &samples, int rate) {
  std::vector<int32_t> ints(samples.size());
  // libsndfile's int interface treats samples as 32-bit full scale, so shifting the 24-bit value
  // up by 8 bits makes PCM_24 store it exactly.
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = samples[i] * 256;  // left-aligned
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 64;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // Samples are interleaved, 64 to a frame, so the frame count is the sample count divided by 64.
  const auto frames = static_cast<sf_count_t>(ints.size() / 64);
  ASSERT_EQ(sf_writef_int(file, ints.data(), frames), frames);
  sf_close(file);
}

// Writes one scalar attribute of the given type onto the dataset; the return codes of the HDF5
// calls are not checked.
void write_attribute(hid_t data, const char *name, hid_t type, const void *value) {
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attr = H5Acreate2(data, name, type, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attr, type, value);
  H5Aclose(attr);
  H5Sclose(scalar);
}

// An HDF5 file as zelrecord writes it, of `samples` scaled by 2^-23; start_frame when not
// negative.
void write_h5(const std::string &path, const std::vector<float> &samples, int64_t start_frame) {
  const hid_t out = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // Frames form the rows and channels the columns, the same interleaved order as the raw stream.
  const hsize_t dims[2] = {samples.size() / 64, 64};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t data =
      H5Dcreate2(out, "time_data", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(data, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples.data());
  // Every HDF5 copy is written at 44100 Hz, the same rate as write_copies' WAV.
  const double rate = 44100;
  write_attribute(data, "sample_freq", H5T_NATIVE_DOUBLE, &rate);
  // Passing -1 omits start_frame entirely, so the file carries no position within a larger
  // recording.
  if (start_frame >= 0) write_attribute(data, "start_frame", H5T_NATIVE_INT64, &start_frame);
  H5Dclose(data);
  H5Sclose(space);
  H5Fclose(out);
}

// `first` and `count` are in frames, so the copy starts at sample first × 64.
std::vector<float> as_floats(const std::vector<int32_t> &ints, size_t first, size_t count) {
  std::vector<float> floats(count * 64);
  for (size_t i = 0; i < floats.size(); ++i)
    floats[i] = static_cast<float>(ints[first * 64 + i]) / 8388608.0f;
  return floats;
}

// The reference recording as zelrecord's WAV (24-bit PCM) and HDF5 files would hold it.
void write_copies(const std::filesystem::path &wav, const std::filesystem::path &h5) {
  const std::vector<int32_t> ints = reference_samples();
  write_wav(wav.string(), ints, 44100);
  // The HDF5 copy holds the whole recording, with no start_frame.
  write_h5(h5.string(), as_floats(ints, 0, ints.size() / 64), -1);
}

TEST(ZelbeamProgram, ReadsEveryRecordingTypeAlike) {
  zeltest::TempDir dir;
  write_copies(dir / "take.wav", dir / "take.h5");
  // Two passes: the whole recording, then 0.1 s starting at 0.05 s.
  for (const std::vector<std::string> &part :
       {std::vector<std::string>{}, {"--start", "0.05", "--duration", "0.1"}}) {
    std::string expected;
    for (const char *input : {"raw", "wav", "h5"}) {
      const std::string path =
          input == std::string("raw") ? kRaw : (dir / "take.").string() + input;
      std::vector<std::string> args = {"--geometry", kGeometry, "--grid", kGrid,
                                       "--freq",     "8000",    path};
      // The selection options are inserted before the input so the path stays last.
      args.insert(args.end() - 1, part.begin(), part.end());
      const Outcome run = zelbeam(args, dir);
      ASSERT_EQ(run.status, 0) << input << ": " << run.err;
      // `expected` is reset on each pass, so the raw run's stdout becomes the standard that the
      // WAV and HDF5 runs must match exactly.
      if (expected.empty()) expected = run.out;
      EXPECT_EQ(run.out, expected) << input;
    }
  }
  // The other two outputs: CSV rows x slowest, and a PNG.
  const Outcome csv = zelbeam({"--geometry", kGeometry, "--grid", kGrid, "--freq", "4000", "-o",
                               (dir / "map.csv").string(), kRaw},
                              dir);
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::istringstream rows(slurp(dir / "map.csv"));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(rows, line)) lines.push_back(line);
  // One header row plus 41 × 41 grid rows.
  ASSERT_EQ(lines.size(), 41u * 41u + 1);
  EXPECT_EQ(lines[0], "x,y,z,level_db");
  EXPECT_EQ(lines[1].rfind("-0.200000,-0.200000,-0.300000,", 0), 0u) << lines[1];
  // Between the first two rows only y changes, from -0.2 to -0.19, so y varies fastest and x
  // slowest.
  EXPECT_EQ(lines[2].rfind("-0.200000,-0.190000,", 0), 0u) << lines[2];
  // Row 1 + 30 × 41 + 15 is x index 30 and y index 15: x = -0.2 + 0.30 = 0.1 and y = -0.2 + 0.15 =
  // -0.05, the peak position, whose level must start with 53.56.
  EXPECT_EQ(lines[1 + 30 * 41 + 15].rfind("0.100000,-0.050000,-0.300000,53.56", 0), 0u);
  const Outcome png = zelbeam({"--geometry", kGeometry, "--grid", kGrid, "--freq", "4000", "-o",
                               (dir / "map.png").string(), kRaw},
                              dir);
  ASSERT_EQ(png.status, 0) << png.err;
  // The first 8 bytes must be the standard PNG signature.
  EXPECT_EQ(slurp(dir / "map.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// The channels of a WAV file written by zelbeam --listen, after checking its format.
std::vector<std::vector<float>> read_wav(const std::filesystem::path &path, int channels) {
  SF_INFO info{};
  // The unique_ptr closes the file with sf_close on every return path, including the early one.
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(path.c_str(), SFM_READ, &info),
                                                     sf_close);
  EXPECT_TRUE(file) << path;
  if (!file) return {};
  // The program's listen output must be 32-bit float WAV at 44100 Hz.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, channels);
  std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(file.get(), frames.data(), info.frames);
  std::vector<std::vector<float>> out(static_cast<size_t>(info.channels));
  // Frames are interleaved, so sample i belongs to channel i % channels.
  for (size_t i = 0; i < frames.size(); ++i) out[i % out.size()].push_back(frames[i]);
  return out;
}

// acoular's time-domain delay-and-sum output toward point A, B or C.
std::vector<double> reference_sound(char point) {
  // Each point's reference is a bare array of host-order doubles, with no header.
  const std::string bytes = slurp(kData + "/das/das_truelevel_" + point + ".f64");
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

// The output is as long as acoular's from the farthest point (B, C), each channel equal to its
// point's within 1e-5 of its rms, from every recording type, and a selection of the recording
// gives the same samples as the whole one from its start on.
TEST(ZelbeamProgram, ListensTowardPointsAsAcoular) {
  zeltest::TempDir dir;
  write_copies(dir / "take.wav", dir / "take.h5");
  // Three points, in order A, B, C; their output channels must follow that order.
  const std::vector<std::string> points = {"--listen",        "0.1,-0.05,-0.3", "--listen",
                                           "-0.12,0.08,-0.3", "--listen",       "0,0.15,-0.3"};
  std::vector<std::vector<float>> whole;
  for (const char *input : {"raw", "wav", "h5"}) {
    const std::string path = input == std::string("raw") ? kRaw : (dir / "take.").string() + input;
    std::vector<std::string> args = {"--geometry", kGeometry, "-o", (dir / "out.wav").string()};
    args.insert(args.end(), points.begin(), points.end());
    args.push_back(path);
    const Outcome run = zelbeam(args, dir);
    ASSERT_EQ(run.status, 0) << input << ": " << run.err;
    const std::vector<std::vector<float>> sound = read_wav(dir / "out.wav", 3);
    ASSERT_EQ(sound.size(), 3u);
    std::string lines;
    for (int p = 0; p < 3; ++p) {
      const std::vector<double> want = reference_sound(static_cast<char>('A' + p));
      // Each channel must be exactly 8133 samples, the length of the reference.
      ASSERT_EQ(sound[p].size(), 8133u) << input;
      double worst = 0, squares = 0;
      for (size_t n = 0; n < sound[p].size(); ++n) {
        worst = std::max(worst, std::fabs(sound[p][n] - want[n]));
        squares += want[n] * want[n];
      }
      // The RMS is taken over the reference, and the worst absolute difference must be under 1e-5
      // of it.
      const double rms = std::sqrt(squares / 8133);
      EXPECT_LT(worst / rms, 1e-5) << input << " point " << p;
      char line[96];
      std::snprintf(
          line, sizeof line, "listen %s %.3f dB\n",
          p == 0 ? "0.100 -0.050 -0.300" : (p == 1 ? "-0.120 0.080 -0.300" : "0.000 0.150 -0.300"),
          20 * std::log10(rms / 2e-5));
      lines += line;
    }
    EXPECT_EQ(run.out, lines) << input;
    // `whole` keeps the raw run's channels; the later runs are only checked against the
    // references.
    if (whole.empty()) whole = sound;
  }
  const Outcome part =
      zelbeam({"--geometry", kGeometry, "--listen", "0.1,-0.05,-0.3", "--start", "0.05",
               "--duration", "0.1", "-o", (dir / "part.wav").string(), (dir / "take.h5").string()},
              dir);
  ASSERT_EQ(part.status, 0) << part.err;
  const std::vector<std::vector<float>> sound = read_wav(dir / "part.wav", 1);
  ASSERT_EQ(sound.size(), 1u);
  // 0.1 s at 44100 Hz is 4410 frames, and the expected output is 56 fewer, 4354 samples.
  ASSERT_EQ(sound[0].size(), 4410u - 56);
  // The start 0.05 s × 44100 = 2205 frames. The part must equal the whole's samples from there bit
  // for bit, since EXPECT_EQ compares floats exactly.
  const std::vector<float> from_start(whole[0].begin() + 2205, whole[0].begin() + 2205 + 4354);
  EXPECT_EQ(sound[0], from_start);
}

TEST(ZelbeamProgram, RefusesBadArgumentsAndUnreadableInput) {
  zeltest::TempDir dir;
  const std::string short_raw = (dir / "short.raw").string();
  const std::string odd_raw = (dir / "odd.raw").string();
  const std::string small_xml = (dir / "two.xml").string();
  // 100 zero frames of 192 bytes; the map case expects "shorter". The 50-frame file below is used
  // for the listen case's "too short".
  std::ofstream(short_raw) << std::string(192 * 100, '\0');
  const std::string shorter_raw = (dir / "shorter.raw").string();
  std::ofstream(shorter_raw) << std::string(192 * 50, '\0');
  const std::string wav = (dir / "out.wav").string();
  const std::string a = "0.1,-0.05,-0.3";
  std::vector<std::string> too_many = {"--geometry", kGeometry, "-o", wav};
  // 65 --listen pairs, one more than the 64 allowed.
  for (int p = 0; p < 65; ++p) too_many.insert(too_many.end(), {"--listen", a});
  too_many.push_back(kRaw);
  // 191 bytes is not a whole 192-byte frame.
  std::ofstream(odd_raw) << std::string(191, '\0');
  std::ofstream(small_xml) << R"(<a><pos x="0" y="0" z="0"/><pos x="0.1" y="0" z="0"/></a>)";
  const std::string slow_wav = (dir / "slow.wav").string();
  // A WAV at 22050 Hz, half the other inputs' rate, so giving it with kRaw should be refused as a
  // rate mismatch.
  write_wav(slow_wav, std::vector<int32_t>(64 * 2048), 22050);
  const std::string g = kGeometry;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  // Argument errors are expected to exit with 2, and errors in reading, geometry, data or writing
  // with 1.
  const Case cases[] = {
      {{}, 2, "missing --geometry"},
      {{"--geometry", g, "--freq", "4000", kRaw}, 2, "missing --grid"},
      {{"--geometry", g, "--grid", kGrid, kRaw}, 2, "missing --freq"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000"}, 2, "missing INPUT"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", kRaw, slow_wav},
       1,
       "the files of one recording share their rate"},
      {{"--geometry", g, "--grid", "0.2,-0.2,-0.2,0.2,-0.3,0.01", "--freq", "4000", kRaw},
       2,
       "--grid"},
      {{"--geometry", g, "--grid", "-0.2,0.2,-0.2,0.2,-0.3,0", "--freq", "4000", kRaw},
       2,
       "--grid"},
      {{"--geometry", g, "--grid", "-10,10,-10,10,-0.3,0.001", "--freq", "4000", kRaw},
       2,
       "--grid"},
      {{"--geometry", g, "--grid", "-0.2,0.2,-0.2,0.2,-0.3", "--freq", "4000", kRaw}, 2, "--grid"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "-1", kRaw}, 2, "--freq"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000,2000,4000.0", kRaw}, 2, "given twice"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000,two", kRaw}, 2, "--freq '4000,two'"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000,", kRaw}, 2, "--freq"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000,10", kRaw}, 2, "no FFT bin"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000,8000", "-o", "map.png", kRaw}, 2, ".npz"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--block", "1000", kRaw}, 2, "--block"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--overlap", "25", kRaw},
       2,
       "--overlap"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--steer", "best", kRaw}, 2, "--steer"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--band", "fifth", kRaw}, 2, "--band"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "-o", "map.txt", kRaw}, 2, "-o"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--duration", "0", kRaw},
       2,
       "--duration"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--colour", kRaw}, 2, "unknown"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "/nonexistent.raw"}, 1, "cannot read"},
      {{"--geometry", "/nonexistent.xml", "--grid", kGrid, "--freq", "4000", kRaw}, 1, "geometry"},
      {{"--geometry", kRaw, "--grid", kGrid, "--freq", "4000", kRaw}, 1, "Malformed"},
      {{"--geometry", small_xml, "--grid", kGrid, "--freq", "4000", kRaw}, 1, "2 microphones"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", odd_raw}, 1, "192-byte"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", short_raw}, 1, "shorter"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "30000", kRaw}, 1, "fs/2"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "--start", "1", kRaw},
       1,
       "past the end"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", kGeometry + ".h5"}, 1, "HDF5"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "-o", "/nonexistent/map.npy", kRaw},
       1,
       "cannot write"},
      {{"--geometry", g, "--grid", kGrid, "--freq", "4000", "-o", wav, kRaw},
       2,
       "a map is written as"},
      {{"--geometry", g, "--listen", "nan,0,-0.3", "-o", wav, kRaw}, 2, "--listen 'nan,0,-0.3'"},
      {{"--geometry", g, "--listen", "0.1,0.2", "-o", wav, kRaw}, 2, "expected X,Y,Z"},
      {too_many, 2, "Listening points not between 1 and 64"},
      {{"--geometry", g, "--listen", "0.152,0.1141,0", "-o", wav, kRaw},
       2,
       "--listen 0.152,0.1141,0: Listening point not finite or on a microphone"},
      {{"--geometry", g, "--listen", a, kRaw}, 2, "-o OUT.wav"},
      {{"--geometry", g, "--listen", a, "-o", (dir / "m.npy").string(), kRaw}, 2, "-o OUT.wav"},
      {{"--geometry", g, "--listen", a, "--freq", "4000", "-o", wav, kRaw}, 2, "--freq does not"},
      {{"--geometry", g, "--listen", a, "--block", "256", "-o", wav, kRaw}, 2, "--block does not"},
      {{"--geometry", g, "--listen", a, "-o", wav, shorter_raw}, 1, "too short"},
      {{"--geometry", g, "--listen", a, "-o", wav, "/nonexistent.raw"}, 1, "cannot read"},
      {{"--geometry", small_xml, "--listen", a, "-o", wav, kRaw}, 1, "2 microphones"},
      {{"--geometry", g, "--listen", a, "-o", "/nonexistent/out.wav", kRaw}, 1, "cannot write"},
  };
  // Each refusal must exit with its status, say its words, start stderr with "zelbeam: " and print
  // nothing to stdout.
  for (const Case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    const Outcome run = zelbeam(c.args, dir);
    EXPECT_EQ(run.status, c.status) << joined << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << joined << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("zelbeam: ", 0), 0u) << joined;
    EXPECT_EQ(run.out, "") << joined;
  }
  // `wav` is the -o of every listen case above, and all of them fail, so the file must never have
  // been created.
  EXPECT_FALSE(std::filesystem::exists(wav)) << "a failed --listen leaves no output";
}

// Two frequencies force .npz output. The options come before the inputs so several input files can
// end the command.
std::vector<std::string> map_command(const zeltest::TempDir &dir, const std::string &map,
                                     std::vector<std::string> inputs,
                                     std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"--geometry", kGeometry,   "--grid", kGrid,
                                   "--freq",     "4000,8000", "-o",     (dir / map).string()};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

// The largest difference between two maps of one .npz, over both frequencies.
double npz_difference(const std::string &a, const std::string &b) {
  double worst = 0;
  for (const char *name : {"4000", "8000"}) {
    const std::string x = npz_member(a, name), y = npz_member(b, name);
    EXPECT_EQ(x.size(), y.size());
    EXPECT_GT(x.size(), 128u);
    // The first 128 bytes of each member are skipped as its .npy header, the size read_npy's
    // 64-byte padding gives for this shape. The rest is read 8 bytes at a time as doubles.
    for (size_t at = 128; at + 8 <= std::min(x.size(), y.size()); at += 8) {
      double u = 0, v = 0;
      std::memcpy(&u, &x[at], 8);
      std::memcpy(&v, &y[at], 8);
      worst = std::max(worst, std::fabs(u - v));
    }
  }
  return worst;
}

// The recording split at seams that fall inside blocks, as raw, WAV and HDF5 files: the map of
// the files in order is the map of the whole, for all of it and for a part across the seams.
TEST(ZelbeamProgram, SplitRecordingMapsAsTheWhole) {
  zeltest::TempDir dir;
  const std::vector<int32_t> ints = reference_samples();
  const size_t frames = ints.size() / 64;
  // The seams fall at 1500 and 4573 frames, neither a multiple of 512 or 1024, which gives parts
  // of 1500, 3073 and the remaining frames.
  const std::vector<size_t> seams = {0, 1500, 1501 + 1024 * 3, frames};
  std::vector<std::string> raws, wavs, h5s;
  const std::string raw = slurp(kRaw);
  for (size_t i = 0; i + 1 < seams.size(); ++i) {
    const size_t first = seams[i], count = seams[i + 1] - seams[i];
    raws.push_back((dir / ("part-" + std::to_string(i) + ".raw")).string());
    wavs.push_back((dir / ("part-" + std::to_string(i) + ".wav")).string());
    h5s.push_back((dir / ("part-" + std::to_string(i) + ".h5")).string());
    // Raw frames are 192 bytes each, so the part is cut at first × 192.
    std::ofstream(raws.back(), std::ios::binary) << raw.substr(first * 192, count * 192);
    write_wav(wavs.back(),
              std::vector<int32_t>(ints.begin() + first * 64, ints.begin() + (first + count) * 64),
              44100);
    // start_frame is the part's first frame, so the parts join with no gap and no overlap.
    write_h5(h5s.back(), as_floats(ints, first, count), static_cast<int64_t>(first));
  }
  for (const std::vector<std::string> &part :
       {std::vector<std::string>{}, {"--start", "0.02", "--duration", "0.1"}}) {
    const Outcome whole = zelbeam(map_command(dir, "whole.npz", {kRaw}, part), dir);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const auto &files : {raws, wavs, h5s}) {
      const Outcome split = zelbeam(map_command(dir, "split.npz", files, part), dir);
      ASSERT_EQ(split.status, 0) << files[0] << ": " << split.err;
      // A split with no gaps must print no report on stderr.
      EXPECT_EQ(split.err, "");
      EXPECT_EQ(split.out, whole.out) << files[0];
      // Splitting must not change the maps beyond 1e-6 dB.
      EXPECT_LT(npz_difference(slurp(dir / "whole.npz"), slurp(dir / "split.npz")), 1e-6)
          << files[0];
    }
  }
}

// HDF5 files that zelrecord did not write in one go: a gap or an overlap by their start_frame,
// refused with the files named; a gap accepted when asked, reported, and spanned by no block.
TEST(ZelbeamProgram, SplitFilesWithGapsOrOverlapsAreRefusedUnlessAsked) {
  zeltest::TempDir dir;
  const std::vector<int32_t> ints = reference_samples();
  const std::string a = (dir / "a.h5").string(), b = (dir / "b.h5").string(),
                    c = (dir / "c.h5").string();
  // `a` covers frames 0–2999. `b` holds the next 3000 frames but claims to start at 3100, a gap of
  // 100; `c` claims 2900, an overlap of 100.
  write_h5(a, as_floats(ints, 0, 3000), 0);
  write_h5(b, as_floats(ints, 3000, 3000), 3100);
  write_h5(c, as_floats(ints, 3000, 3000), 2900);
  const Outcome gap = zelbeam(map_command(dir, "m.npz", {a, b}), dir);
  EXPECT_EQ(gap.status, 1);
  EXPECT_EQ(gap.err, "zelbeam: '" + b + "' starts at frame 3100 of the recording, '" + a +
                         "' ends at frame 3000: a gap of 100 frames (--allow-gaps maps across "
                         "it)\n");
  const Outcome overlap = zelbeam(map_command(dir, "m.npz", {a, c}), dir);
  EXPECT_EQ(overlap.status, 1);
  EXPECT_EQ(overlap.err, "zelbeam: '" + c + "' starts at frame 2900 of the recording, before '" +
                             a + "' ends at frame 3000: the files overlap\n");
  // Neither refused run may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "m.npz"));

  // With --allow-gaps the same two files map. The report gives 100 / 44100 = 0.00227 s, printed as
  // 0.002.
  const Outcome allowed = zelbeam(map_command(dir, "m.npz", {a, b}, {"--allow-gaps"}), dir);
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err,
            "zelbeam: 1 gap between the files, 100 frames (0.002 s) in all, mapped across: no "
            "block spans one\n");
  // Across the gap the peak must still be at the first source's position.
  EXPECT_NE(allowed.out.find("peak 0.100 -0.050 -0.300"), std::string::npos) << allowed.out;
}

// A sample that is not a number, or an infinite one, fails the map with its place, and nothing
// is written.
TEST(ZelbeamProgram, NonFiniteSampleFailsTheMap) {
  zeltest::TempDir dir;
  const std::vector<int32_t> ints = reference_samples();
  const size_t frames = ints.size() / 64;
  const std::string whole = (dir / "whole.h5").string(), tail = (dir / "tail.h5").string();
  for (const float poison : {std::nanf(""), INFINITY, -INFINITY}) {
    std::vector<float> samples = as_floats(ints, 0, frames);
    // Poisons frame 5000, channel 17; the sample index is 5000 × 64 + 17.
    samples[5000 * 64 + 17] = poison;
    write_h5(whole, samples, -1);
    const Outcome one = zelbeam(map_command(dir, "m.npz", {whole}), dir);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "zelbeam: " + whole + ": frame 5000 of channel 17 is not finite\n");
    EXPECT_EQ(one.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "m.npz"));
    // The frame is the file's own, in the second of two files.
    write_h5(whole, as_floats(ints, 0, 4000), 0);
    // The tail starts at recording frame 4000, so the poisoned frame 5000 is the tail's own frame
    // 1000, and the message must give that local number.
    write_h5(tail, std::vector<float>(samples.begin() + 4000 * 64, samples.end()), 4000);
    const Outcome two = zelbeam(map_command(dir, "m.npz", {whole, tail}), dir);
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "zelbeam: " + tail + ": frame 1000 of channel 17 is not finite\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "m.npz"));
  }
}

}  // namespace

namespace {

std::vector<double> reference_method_map(const std::string &name) {
  return zeltest::f64_values(kData + "/methods/" + name + ".f64");
}

// CLEAN-SC and orthogonal maps hold power at acoular's points only, compared everywhere there;
// functional within 20 dB of the peak. CLEAN-SC's sources list the two sources first.
TEST(ZelbeamProgram, GivesTheMethodsReferenceMaps) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool sparse;
    const char *first_lines;
  };
  // `sparse` marks methods whose reference maps hold power only at some points, so which points
  // hold any power is compared as well as their levels.
  const Case cases[] = {
      {"cleansc_b1024_o50_truelevel_rdiag1_third_2000",
       {"--freq", "2000", "--method", "cleansc", "--sources", "2"},
       true,
       "peak 0.100 -0.050 -0.300 50.177 dB\nsource 0.100 -0.050 -0.300 50.177 dB\n"
       "source -0.120 0.080 -0.300 43.571 dB\n"},
      {"cleansc_b1024_o50_classic_rdiag0_bin_4000",
       {"--freq", "4000", "--band", "bin", "--steer", "classic", "--diagonal", "keep", "--method",
        "cleansc", "--damping", "0.6", "--iterations", "0"},
       true,
       "peak 0.100 -0.050 -0.300 40.796 dB\n"},
      {"orth2_b1024_o50_truelevel_rdiag1_third_4000",
       {"--freq", "4000", "--method", "orth", "--components", "2", "--sources", "5"},
       true,
       "peak 0.100 -0.050 -0.300 53.284 dB\nsource 0.100 -0.050 -0.300 53.284 dB\n"
       "source -0.120 0.080 -0.300 46.448 dB\n"},
      {"functional4_b128_o50_truelevel_octave_2000",
       {"--freq", "2000", "--band", "octave", "--block", "128", "--method", "functional", "--gamma",
        "4"},
       false,
       "peak 0.100 -0.050 -0.300 55.359 dB\n"},
  };
  zeltest::TempDir dir;
  for (const Case &c : cases) {
    std::vector<std::string> args = {
        "--geometry", kGeometry, "--grid", kGrid, "-o", (dir / "map.npy").string(), kRaw};
    args.insert(args.begin(), c.options.begin(), c.options.end());
    const Outcome run = zelbeam(args, dir);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    // rfind at 0 returns 0 only when stdout begins with the expected lines; further lines are
    // allowed.
    EXPECT_EQ(run.out.rfind(c.first_lines, 0), 0u) << c.name << "\n" << run.out;
    const std::vector<double> map = read_npy(dir / "map.npy", "(41, 41)");
    const std::vector<double> want = reference_method_map(c.name);
    ASSERT_EQ(map.size(), 41u * 41u) << c.name;
    ASSERT_EQ(want.size(), 41u * 41u) << c.name;
    const double top = *std::max_element(want.begin(), want.end());
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      // Values at or below -349.9 count as points with no power.
      const bool has = want[k] > -349.9;
      if (c.sparse) {
        EXPECT_EQ(map[k] > -349.9, has) << c.name << " at " << k;
      }
      // Sparse maps are compared at every point where the reference has power; the functional map
      // only within 20 dB of its top.
      if (c.sparse ? has : want[k] >= top - 20)
        worst = std::max(worst, std::fabs(map[k] - want[k]));
    }
    // The tolerance here is 0.01 dB, tighter than the 0.1 used for the beamforming maps.
    EXPECT_LT(worst, 0.01) << c.name;
  }
}

TEST(ZelbeamProgram, RefusesBadMethodSettings) {
  zeltest::TempDir dir;
  struct Case {
    std::vector<std::string> options;
    const char *says;
  };
  const Case cases[] = {
      {{"--method", "damas"}, "--method"},
      {{"--method", "functional", "--gamma", "0"}, "--gamma"},
      {{"--method", "functional", "--gamma", "-2"}, "--gamma"},
      {{"--method", "functional", "--gamma", "nan"}, "--gamma"},
      {{"--method", "functional", "--gamma", "inf"}, "--gamma"},
      {{"--method", "cleansc", "--damping", "0"}, "--damping"},
      {{"--method", "cleansc", "--damping", "1.5"}, "--damping"},
      {{"--method", "orth", "--components", "0"}, "--components"},
      {{"--method", "orth", "--components", "65"}, "--components '65': expected 1 to 64"},
      {{"--method", "orth", "--components", "two"}, "--components"},
      {{"--method", "cleansc", "--iterations", "-1"}, "--iterations"},
      {{"--method", "cleansc", "--sources", "0"}, "--sources"},
      {{"--gamma", "2"}, "--gamma needs --method functional"},
      {{"--method", "cleansc", "--components", "2"}, "--components needs --method orth"},
      {{"--method", "orth", "--damping", "0.5"}, "--damping needs --method cleansc"},
      {{"--sources", "3"}, "--sources needs --method cleansc or orth"},
      {{"--method", "functional", "--sources", "3"}, "--sources needs"},
  };
  for (const Case &c : cases) {
    // A valid base command, so each case's options are the only thing that can cause the refusal.
    std::vector<std::string> args = {"--geometry", kGeometry, "--grid", kGrid,
                                     "--freq",     "4000",    kRaw};
    args.insert(args.begin(), c.options.begin(), c.options.end());
    std::string joined;
    for (const std::string &a : c.options) joined += a + " ";
    const Outcome run = zelbeam(args, dir);
    // Every bad method setting counts as an argument error and must exit with 2.
    EXPECT_EQ(run.status, 2) << joined << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << joined << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("zelbeam: ", 0), 0u) << joined;
    EXPECT_EQ(run.out, "") << joined;
  }
}

}  // namespace
