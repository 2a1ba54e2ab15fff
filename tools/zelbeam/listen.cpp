/*
 * Loads the geometry and joins the inputs with gaps refused, so the selection is a single run. It
 * checks that run against the microphone count, a whole-number rate and the WAV size limit, then
 * builds one listener for all --listen points. stream pulls pieces from the run through the
 * listener, writes the output frames (one channel per point) to the WAV file and sums each point's
 * squares. Levels are printed only after the file has closed without error. Any failure after the
 * WAV file is opened removes it.
 */
#include "listen.h"

#include <sndfile.h>
#include <zelbeam.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "joined.h"
#include "reader.h"

namespace zelbeam_cli {
namespace {

using Geometry = std::unique_ptr<zelbeam_geometry_t, decltype(&zelbeam_geometry_free)>;
using Listener = std::unique_ptr<zelbeam_listener_t, decltype(&zelbeam_listener_free)>;
using SoundFile = std::unique_ptr<SNDFILE, decltype(&sf_close)>;

// Frames read, beamformed and written at a time.
constexpr size_t kPieceFrames = 4096;
// A WAV file's sizes are 32-bit.
constexpr double kWavBytes = 4294967295.0 - 4096;

// Status 1 for failures at run time; a refused listening point passes 2, as for a bad argument.
int fail(const std::string &why, int status = 1) {
  std::fprintf(stderr, "zelbeam: %s\n", why.c_str());
  return status;
}

std::string point_text(const double *xyz) {
  char text[96];
  std::snprintf(text, sizeof text, "%g,%g,%g", xyz[0], xyz[1], xyz[2]);
  return text;
}

// The first point the library refuses on its own, for the message.
int first_refused(const zelbeam_geometry_t *geometry, const Options &o,
                  const zelbeam_settings_t &settings, zelbeam_error *err) {
  // --listen values form x,y,z triples; the division drops any values past the last whole triple.
  const int count = static_cast<int>(o.listen.size() / 3);
  for (int p = 0; p < count; ++p) {
    // Each point gets a one-point listener with the same settings, so the first to fail is the one
    // reported. -1 when every point alone is accepted.
    Listener one(zelbeam_listener_create(geometry, &o.listen[3 * p], 1, &settings, err),
                 zelbeam_listener_free);
    if (!one) return p;
  }
  return -1;
}

// dB re 20 uPa of a mean square, with the maps' floor.
double level_db(double mean_square) {
  // 4e-10 is the square of 20 uPa in Pa squared. Example: a mean square of 4e-4 gives
  // 10*log10(1e6) = 60 dB. The 1e-35 floor keeps silent output finite, at -350 dB.
  return 10 * std::log10(std::max(mean_square / 4e-10, 1e-35));
}

struct Stream {
  // All four pointers are owned by run_listen and only borrowed here.
  FrameSource *source;
  zelbeam_listener_t *listener;
  SNDFILE *wav;
  int channels, points;
};

// Reads, beamforms and writes the whole selection; sums the squares of each point's output.
std::string stream(const Stream &s, const std::string &output, std::vector<double> *squares,
                   size_t *written) {
  std::vector<float> in(kPieceFrames * static_cast<size_t>(s.channels));
  std::vector<float> out(kPieceFrames * static_cast<size_t>(s.points));
  for (;;) {
    std::string why;
    const size_t got = s.source->read(in.data(), kPieceFrames, &why);
    if (!why.empty()) return why;
    // 0 frames with no error is the end of the run.
    if (got == 0) return "";
    zelbeam_error err = ZELBEAM_OK;
    // The listener returns its own count n, which need not equal got. Only n frames are summed and
    // written, so written can stay 0 for a selection too short for the delays.
    const size_t n = zelbeam_listener_push(s.listener, in.data(), got, s.channels, out.data(),
                                           kPieceFrames, &err);
    if (err != ZELBEAM_OK) return zelbeam_strerror(err);
    for (size_t f = 0; f < n; ++f)
      for (int p = 0; p < s.points; ++p) {
        // Output is interleaved frame by frame, with point p of frame f at f*points+p.
        // sf_writef_float expects this layout for a file with one channel per point.
        const double v = out[f * static_cast<size_t>(s.points) + static_cast<size_t>(p)];
        (*squares)[static_cast<size_t>(p)] += v * v;
      }
    if (sf_writef_float(s.wav, out.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n))
      return "cannot write '" + output + "': " + sf_strerror(s.wav);
    *written += n;
  }
}

std::string open_wav(const std::string &path, double rate, int channels, SoundFile *out) {
  SF_INFO info{};
  // Truncation is exact here, because check_input has already refused rates that are not whole
  // numbers or are above 1e9.
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  out->reset(sf_open(path.c_str(), SFM_WRITE, &info));
  // With a null handle, sf_strerror reports why the open failed.
  if (!*out) return "cannot write '" + path + "': " + sf_strerror(nullptr);
  return "";
}

// What the recording must be for its sound to go to a WAV file.
std::string check_input(const FrameSource &source, int mics, int points) {
  if (source.channels() != mics)
    return "the recording has " + std::to_string(source.channels()) + " channels, the geometry " +
           std::to_string(mics) + " microphones";
  // The 1e9 bound also keeps the rate within the int that open_wav casts it to.
  if (source.rate() != std::round(source.rate()) || source.rate() > 1e9)
    return "the recording's rate " + std::to_string(source.rate()) +
           " Hz is not a whole number, which a WAV file cannot hold";
  // Four bytes per float sample per point. Example: 1e8 frames with 10 points is 4e9 bytes, over
  // the limit.
  if (static_cast<double>(source.frames()) * points * 4 > kWavBytes)
    return "the sound would not fit the 4 GiB of a WAV file: choose a part with --start and "
           "--duration";
  return "";
}

}  // namespace

int run_listen(const Options &o) {
  zelbeam_error err = ZELBEAM_OK;
  Geometry geometry(zelbeam_geometry_read(o.geometry.c_str(), &err), zelbeam_geometry_free);
  if (!geometry) return fail("geometry '" + o.geometry + "': " + zelbeam_strerror(err));
  const Selection selection{o.start_s, o.duration_s, o.raw_rate};
  // A split recording is heard as one; across a gap the delays would mix unrelated sound.
  Joined joined;
  std::string why = join_recordings(o.inputs, selection, false, &joined);
  if (!why.empty()) return fail(why);
  if (joined.runs.empty()) return fail(zelbeam_strerror(ZELBEAM_ESHORT));
  // Only run 0 is opened; with gaps refused, the join yields a single run.
  const std::unique_ptr<FrameSource> source = open_run(joined, 0, o.raw_rate);
  if (!source) return fail("cannot open " + o.inputs.front());
  // A --rate given on the command line must agree with the rate the recording reports.
  if (o.rate_given && source->rate() != o.raw_rate)
    return fail("--rate " + std::to_string(o.raw_rate) + " differs from the recording's own " +
                std::to_string(source->rate()) + " Hz");
  const int mics = zelbeam_geometry_count(geometry.get(), nullptr);
  const int points = static_cast<int>(o.listen.size() / 3);
  if (why = check_input(*source, mics, points); !why.empty()) return fail(why);

  zelbeam_settings_t settings = o.settings;
  // The listener takes the recording's rate, whatever rate the options held.
  settings.rate = source->rate();
  Listener listener(
      zelbeam_listener_create(geometry.get(), o.listen.data(), points, &settings, &err),
      zelbeam_listener_free);
  if (!listener) {
    // Other errors report the library's text with status 1. For a refused point, the points are
    // retried alone to name the culprit; if none fails alone (p is -1), the first point is named.
    if (err != ZELBEAM_EPOINT) return fail(zelbeam_strerror(err));
    const int p = first_refused(geometry.get(), o, settings, &err);
    return fail("--listen " + point_text(&o.listen[3 * static_cast<size_t>(std::max(p, 0))]) +
                    ": " + zelbeam_strerror(ZELBEAM_EPOINT),
                2);
  }

  SoundFile wav(nullptr, sf_close);
  // open_wav fills the empty handle made on the line above.
  if (why = open_wav(o.output, source->rate(), points, &wav); !why.empty()) return fail(why);
  std::vector<double> squares(static_cast<size_t>(points), 0.0);
  size_t written = 0;
  why =
      stream({source.get(), listener.get(), wav.get(), mics, points}, o.output, &squares, &written);
  if (why.empty() && written == 0)
    why = "the selection (" + std::to_string(source->frames()) +
          " frames) is too short for the delays from the listening points to the microphones";
  // Closing explicitly, after release, lets a failure to finish the file be seen instead of being
  // lost in the deleter.
  const int closed = sf_close(wav.release());
  if (why.empty() && closed != 0) why = "cannot write '" + o.output + "'";
  if (!why.empty()) {
    std::error_code ignored;
    // The reason to fail is already set, so an error from removing the file is ignored.
    std::filesystem::remove(o.output, ignored);
    return fail(why);
  }
  for (int p = 0; p < points; ++p) {
    const double *xyz = &o.listen[3 * static_cast<size_t>(p)];
    std::printf("listen %.3f %.3f %.3f %.3f dB\n", xyz[0], xyz[1], xyz[2],
                level_db(squares[static_cast<size_t>(p)] / static_cast<double>(written)));
  }
  // A failed flush of standard output turns success into status 1.
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the levels to standard output");
}

}  // namespace zelbeam_cli
