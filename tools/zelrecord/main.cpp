// zelrecord: records the 64-channel microphone array to a raw, WAV, RF64 or HDF5 file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "array.h"
#include "capture_host.h"
#include "clock.h"
#include "options.h"
#include "recorder.h"
#include "sink.h"
#include "space.h"
#include "split.h"
#include "tool_main.h"

namespace zelrecord {
namespace {

using zeltool::ArrayInfo;
using zeltool::clock_text;

// Sample frames per buffer of the default reader: 50 ms at 44100 Hz, a multiple of the 5 frames
// of a datagram.
constexpr int kReqFrames = 2205;

// A name in quotes, built by appending: GCC 12 at -O3 warns of a false overlap (-Wrestrict) in
// "'" + name once it is inlined.
std::string quoted(const std::string &name, const char *after = "'") {
  std::string text;
  text.reserve(name.size() + 8);
  text.append("'").append(name).append(after);
  return text;
}

std::string output_name(const Options &o) {
  return o.output == "-" ? "standard output" : quoted(o.output);
}

// Where the recording goes: the file, or the first of the numbered ones.
std::string destination(const Options &o) {
  return splits(o) ? quoted(numbered_name(o.output, 1), "', ...") : output_name(o);
}

void print_start(const Options &o, const ArrayInfo &info, int64_t limit,
                 const zeltool::CaptureHost &host) {
  std::fprintf(stderr,
               "zelrecord: recording array %d (PROM %s) at %s, %d Hz, %s, 64 channels, %s%s, "
               "to %s (%s)",
               info.id, info.prom.c_str(), o.address.c_str(), info.rate,
               o.slave ? "slave" : "master", o.type == FileType::h5 ? "float32" : "24-bit",
               o.mean_file.empty() ? "" : ", normalized", destination(o).c_str(),
               type_name(o.type));
  if (limit > 0) std::fprintf(stderr, ", %.3f s", static_cast<double>(limit) / info.rate);
  std::fprintf(stderr, ", %s\n", zeltool::priority_text(host).c_str());
  const std::string warning = zeltool::buffer_warning(host);
  if (!warning.empty()) std::fprintf(stderr, "zelrecord: %s\n", warning.c_str());
}

void print_files(const std::vector<SplitFile> &files, int rate) {
  for (const SplitFile &f : files) {
    std::fprintf(stderr, "zelrecord:   '%s': %.3f s, %lld frames from frame %lld\n", f.path.c_str(),
                 static_cast<double>(f.frames) / rate, static_cast<long long>(f.frames),
                 static_cast<long long>(f.start_frame));
  }
}

void print_summary(const Options &o, const Recording &r, int rate,
                   const std::vector<SplitFile> &files) {
  if (r.stop_signal != 0) {
    std::fprintf(stderr, "zelrecord: stopped by %s\n",
                 r.stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  if (files.empty()) {
    std::fprintf(stderr, "zelrecord: recorded %.3f s, %lld frames to %s\n",
                 static_cast<double>(r.frames) / rate, static_cast<long long>(r.frames),
                 output_name(o).c_str());
  } else {
    std::fprintf(stderr, "zelrecord: recorded %.3f s, %lld frames to %zu files:\n",
                 static_cast<double>(r.frames) / rate, static_cast<long long>(r.frames),
                 files.size());
    print_files(files, rate);
  }
  if (r.lost_to_disk > 0) {
    std::fprintf(stderr, "zelrecord: %lld frames could not be written: lost to the disk\n",
                 static_cast<long long>(r.lost_to_disk));
  }
  std::fprintf(stderr,
               "zelrecord: %s, kernel drops %d, ring overflows %d, outages %d, "
               "discontinuities %d\n",
               zeltool::loss_counters_text(r.lost, r.kernel_drops).c_str(), r.kernel_drops,
               r.overflows, r.outages, r.discontinuities);
  if (r.frames > 0)
    std::fprintf(stderr, "zelrecord: levels: %s\n", describe_levels(r.peaks).c_str());
}

// Damaged data is worth a line even in quiet mode.
void warn_damage(const Recording &r) {
  for (const Event &e : r.events) {
    std::fprintf(stderr,
                 e.kind == Event::outage
                     ? "zelrecord: warning: the array was silent for %.2f s until %s, recorded "
                       "as silence\n"
                     : "zelrecord: warning: the array restarted its numbering at %2$s; %1$.3f s "
                       "of silence put in by the arrival times\n",
                 e.filled_s, clock_text(e.at_s).c_str());
  }
  const zeltool::LossSplit split = zeltool::split_losses(r.lost, r.kernel_drops);
  if (split.host > 0) {
    std::fprintf(stderr, "zelrecord: warning: %s, recorded as silence\n",
                 zeltool::host_drops_text(split.host).c_str());
  }
  if (split.network > 0) {
    std::fprintf(stderr, "zelrecord: warning: %s, recorded as silence\n",
                 zeltool::network_loss_text(split.network).c_str());
  }
  if (r.skipped > 0) {
    std::fprintf(stderr,
                 "zelrecord: warning: %lld frames overwritten in the ring before they were "
                 "written out (output too slow), recorded as silence\n",
                 static_cast<long long>(r.skipped));
  }
}

zeltool::ArraySetup array_setup(const Options &o, bool warnings) {
  zeltool::ArraySetup setup;
  setup.address = o.address;
  setup.rate = o.rate;
  setup.slave = o.slave;
  setup.mean_file = o.mean_file;
  setup.gain_file = o.gain_file;
  setup.wait_frame = o.wait_frame;
  setup.drop = o.drop;
  setup.fix_delay = o.fix_delay;
  setup.ring_mb = ring_megabytes(o);
  setup.silence_limit_ms = static_cast<int>(std::lround(o.silence_limit_s * 1000));
  setup.req_frames = kReqFrames;
  setup.warnings = warnings;
  setup.realtime = !o.no_realtime;
  return setup;
}

// True when a stop signal arrived while the array was being set up.
bool stop_pending(const sigset_t &stop) {
  const timespec zero{0, 0};
  return sigtimedwait(&stop, nullptr, &zero) > 0;
}

// `frames` is what one file is to hold: the recording, or one part of it when it is split.
bool wav_too_long(const Options &o, int64_t frames, int rate) {
  if (o.type != FileType::wav || frames <= kWavMaxFrames) return false;
  std::fprintf(
      stderr, "zelrecord: a WAV file holds at most %.0f s at %d Hz; record longer with -t rf64%s\n",
      static_cast<double>(kWavMaxFrames) / rate, rate,
      splits(o) ? " or a smaller --max-file-time" : " or --max-file-time");
  return true;
}

// Told before the recording starts, while there is still time to make room. Returns whether
// the free space then held less than a minute, so that nothing more need be said of it.
bool warn_free_space(const Options &o, int64_t limit, int rate) {
  if (o.output == "-") return true;
  constexpr int64_t kUnlimitedSeconds = 600;
  const int64_t frames = limit > 0 ? limit : kUnlimitedSeconds * rate;
  const std::string folder = folder_of(o.output);
  const std::string warning = space_warning(folder, frame_bytes(o.type), rate, frames);
  if (!warning.empty() && !o.quiet)
    std::fprintf(stderr, "zelrecord: warning: %s\n", warning.c_str());
  return !space_warning(folder, frame_bytes(o.type), rate, int64_t{60} * rate).empty();
}

// The file, or the first of the numbered files, ready for the first frame.
std::unique_ptr<Sink> open_output(const Options &o, int rate, int64_t limit, int64_t file_frames,
                                  Recorder **recorder, SplitSink **split, std::string *error) {
  if (file_frames <= 0) return open_sink(o.output, o.type, rate, error);
  SplitPlan plan{o.output, o.type, rate, file_frames, limit};
  auto sink = std::make_unique<SplitSink>(
      plan, [recorder] { return *recorder != nullptr ? (*recorder)->losses_so_far() : Losses{}; });
  if (!sink->open(error)) return nullptr;
  *split = sink.get();
  return sink;
}

int record(const Options &o, const sigset_t &stop) {
  const bool status_line = !o.quiet && isatty(STDERR_FILENO);
  if (splits(o)) {
    if (std::string why = check_split_folder(o.output); !why.empty()) {
      std::fprintf(stderr, "zelrecord: %s\n", why.c_str());
      return 2;
    }
  }
  ArrayInfo info;
  zeltool::Handle handle = zeltool::open_array(array_setup(o, !o.quiet && !status_line), &info);
  if (!handle) return 1;
  const int64_t limit = frame_limit(o, info.rate);
  std::string error;
  const int64_t file_frames = file_frame_limit(o, info.rate, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "zelrecord: %s\n", error.c_str());
    return 2;
  }
  if (wav_too_long(o, file_frames > 0 ? file_frames : limit, info.rate)) return 2;
  if (stop_pending(stop)) {
    std::fputs("zelrecord: interrupted before the recording started\n", stderr);
    return 1;
  }
  const bool space_told = warn_free_space(o, limit, info.rate);
  Recorder *recorder_seen = nullptr;
  SplitSink *split = nullptr;
  std::unique_ptr<Sink> sink =
      open_output(o, info.rate, limit, file_frames, &recorder_seen, &split, &error);
  if (!sink) {
    std::fprintf(stderr, "zelrecord: %s\n", error.c_str());
    return 1;
  }
  RecorderSettings settings;
  settings.rate = info.rate;
  settings.limit = limit;
  settings.status_line = status_line;
  settings.wait_frame = o.wait_frame;
  if (!space_told && !o.quiet) settings.space_folder = folder_of(o.output);
  settings.frame_bytes = frame_bytes(o.type);
  if (!o.quiet) {
    settings.started = [&] { print_start(o, info, limit, zeltool::capture_host(handle.get())); };
  }
  Recorder recorder(handle.get(), kReqFrames, sink.get(), settings);
  recorder_seen = &recorder;
  Recording r = recorder.run(stop);
  sink->note_losses(Losses{r.lost, r.kernel_drops, r.overflows, r.skipped});
  if (!sink->finish(&error)) {
    std::fprintf(stderr, "zelrecord: %s\n", error.c_str());
    r.failed = true;
  }
  // The summary tells what the files hold, whatever a failure left in them.
  if (const int64_t held = sink->frames(); held != r.frames) {
    r.lost_to_disk = std::max<int64_t>(0, r.lost_to_disk + r.frames - held);
    r.frames = held;
  }
  if (!o.quiet) print_summary(o, r, info.rate, split ? split->files() : std::vector<SplitFile>{});
  warn_damage(r);
  return r.failed ? 1 : 0;
}

}  // namespace
}  // namespace zelrecord

int main(int argc, char **argv) {
  zeltool::set_program_name("zelrecord");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (zeltool::version_asked(args))
    return zeltool::print_version("zelrecord", {{"libzel", zelarray_version()}});
  zelrecord::Options options;
  const std::string why = zelrecord::parse(args, &options);
  const int status = zeltool::settle_command_line("zelrecord", why, options.help, zelrecord::usage);
  if (status >= 0) return status;
  // Blocked before any thread exists, so that every thread inherits the mask and the stop
  // signals reach only the recorder's wait.
  const sigset_t stop = zeltool::block_stop_signals();
  // A closed pipe, or a file past the size limit of this process, then shows as a write error
  // with a message, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return zelrecord::record(options, stop);
}
