/*
 * Turns the argument list into an Options record through a table of setters, each of which parses
 * one option's text, checks its range and returns "" or a one-line message. parse runs that table,
 * requires one output operand unless help was asked, infers the file type from the output's
 * extension, then rejects conflicting options. It fills the caller's record only on success.
 * ring_megabytes, frame_limit and file_frame_limit later turn the parsed options into sizes once
 * the rate is known, and frames_in_bytes converts a byte budget into whole frames for each file
 * type.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "command_line.h"

namespace zelrecord {
namespace {

using Setter = zeltool::OptionTable<Options>::Setter;
using zeltool::int_setter;
using zeltool::to_int64;

std::string set_duration(const std::string &text, Options *o) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer rejects trailing text such as "5s", and isfinite rejects "inf" and "nan"; 0 is
  // accepted and means no limit.
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e8) {
    return "invalid duration '" + text + "' (seconds, 0 for no limit)";
  }
  o->duration_s = v;
  return "";
}

std::string set_silence_limit(const std::string &text, Options *o) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Unlike the duration, 0 is out of range here: the limit can be changed but not switched off.
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0.1 || v > 3600) {
    return "invalid silence limit '" + text + "' (seconds, 0.1 to 3600)";
  }
  o->silence_limit_s = v;
  return "";
}

// A positive number, decimals allowed, at most `high`.
std::string set_positive(const std::string &text, const char *what, double high, double *field) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Zero is rejected, so these options can only turn a limit on; the field's default of 0 stays
  // the "no limit" case.
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > high) {
    return std::string("invalid ") + what + " '" + text + "' (a positive number)";
  }
  *field = v;
  return "";
}

std::string set_max_file_time(const std::string &text, Options *o) {
  return set_positive(text, "file time", 1e8, &o->max_file_time_s);
}

std::string set_max_file_size(const std::string &text, Options *o) {
  return set_positive(text, "file size", 1e9, &o->max_file_size_mb);
}

std::string set_ring(const std::string &text, Options *o) {
  // Built once on first use; the range check and the store into ring_mb happen inside it.
  static const Setter checked = int_setter("ring size", 16, 2047, &Options::ring_mb);
  std::string why = checked(text, o);
  // ring_given is set only on success, so ring_megabytes uses the given size as is instead of
  // growing it.
  if (why.empty()) o->ring_given = true;
  return why;
}

std::string set_frames(const std::string &text, Options *o) {
  int64_t v = 0;
  // Rejected when to_int64 fails or the value is negative; 0 keeps the frame count unlimited.
  if (!to_int64(text, &v) || v < 0) {
    return "invalid frame count '" + text + "' (0 for no limit)";
  }
  o->frames = v;
  return "";
}

std::string set_type(const std::string &text, Options *o) {
  if (text == "raw") {
    o->type = FileType::raw;
  } else if (text == "wav") {
    o->type = FileType::wav;
  } else if (text == "rf64") {
    o->type = FileType::rf64;
  } else if (text == "h5") {
    o->type = FileType::h5;
  } else {
    return "invalid file type '" + text + "' (raw, wav, rf64 or h5)";
  }
  // Marking the type as given makes infer_type leave an explicit -t alone.
  o->type_given = true;
  return "";
}

// Long names of the options; the short letters map onto them.
const zeltool::OptionTable<Options> &option_table() {
  // A function-local static, so the table is built once. The letters map each short option onto a
  // long name in values or flags.
  static const zeltool::OptionTable<Options> table = {
      .values =
          {
              {"address", zeltool::set_address<Options>},
              {"rate", zeltool::set_rate<Options>},
              {"duration", set_duration},
              {"frames", set_frames},
              {"type", set_type},
              {"mean", [](const std::string &t, Options *o) { return (o->mean_file = t, ""); }},
              {"gain", [](const std::string &t, Options *o) { return (o->gain_file = t, ""); }},
              {"wait-frame", zeltool::int_setter("frame number", 0, 65535, &Options::wait_frame)},
              {"drop", zeltool::int_setter("frame count to drop", 0, 1 << 30, &Options::drop)},
              {"ring", set_ring},
              {"silence-limit", set_silence_limit},
              {"max-file-time", set_max_file_time},
              {"max-file-size", set_max_file_size},
          },
      .flags =
          {
              {"slave", &Options::slave},
              {"fix-delay", &Options::fix_delay},
              {"quiet", &Options::quiet},
              {"no-realtime", &Options::no_realtime},
              {"help", &Options::help},
          },
      .letters = {{'D', "address"},
                  {'r', "rate"},
                  {'d', "duration"},
                  {'s', "frames"},
                  {'t', "type"},
                  {'q', "quiet"},
                  {'h', "help"}},
  };
  return table;
}

std::string operands_error(const Options &o, const std::vector<std::string> &operands) {
  // With --help no operand is needed, so "-h" alone succeeds.
  if (o.help) return "";
  if (operands.empty()) return "no output file given ('-' for standard output)";
  // The message names the first extra operand.
  if (operands.size() > 1) return "more than one output file given: '" + operands[1] + "'";
  return "";
}

bool ends_with(const std::string &text, const std::string &tail) {
  // The size test comes first, so a tail longer than the text never makes the start position wrap
  // around.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The type follows the file name unless -t names it.
void infer_type(Options *o) {
  if (o->type_given) return;
  // The match is case-sensitive: "out.WAV" or a name with no known extension keeps the default raw
  // type.
  if (ends_with(o->output, ".wav")) o->type = FileType::wav;
  if (ends_with(o->output, ".rf64")) o->type = FileType::rf64;
  if (ends_with(o->output, ".h5")) o->type = FileType::h5;
}

std::string check_combinations(const Options &o) {
  // Both set is a conflict; frame_limit would otherwise silently prefer the frame count.
  if (o.duration_s > 0 && o.frames > 0)
    return "give a duration (-d) or a frame count (-s), not both";
  // True when exactly one of the two names is empty.
  if (o.mean_file.empty() != o.gain_file.empty()) {
    return "normalization needs both --mean FILE and --gain FILE";
  }
  // infer_type never changes the type for "-", so only an explicit -t other than raw reaches this
  // error.
  if (o.output == "-" && o.type != FileType::raw) {
    return std::string("standard output takes raw only, not ") + type_name(o.type);
  }
  // Split files are numbered from OUTPUT's name, which "-" does not provide.
  if (o.output == "-" && splits(o)) {
    return "standard output cannot be split into files: give a file name";
  }
  // The array's rate is known only once it answers; until then the higher rate, which holds a
  // datagram in the shorter time, is the one a file time must suit.
  std::string why;
  // Only *why is used here. Example: --max-file-time 0.0001 at 44100 Hz gives llround(4.41) = 4
  // frames, under one datagram, so it is rejected.
  file_frame_limit(o, o.rate > 0 ? o.rate : 44100, &why);
  return why;
}

// HDF5 stores whole chunks of 1024 frames; metadata takes a little besides.
constexpr int64_t kH5ChunkBytes = 1024 * 256;
constexpr double kH5Overhead = 65536;

int64_t frames_in_bytes(double bytes, FileType type) {
  switch (type) {
    case FileType::h5: {
      // A chunk is 1024 frames of 256 bytes, 262144 bytes. For 1 MB: 1048576 × 0.998 − 65536 =
      // 980942.8, / 262144 = 3.74, floored to 3 chunks, 3072 frames.
      const double chunks = std::floor((bytes * 0.998 - kH5Overhead) / kH5ChunkBytes);
      // A budget smaller than the overhead gives 0 rather than a negative count.
      return chunks > 0 ? static_cast<int64_t>(chunks) * 1024 : 0;
    }
    case FileType::raw:
      // Raw has no header: 1 MB holds 1048576 / 192 = 5461 frames.
      return static_cast<int64_t>(bytes / frame_bytes(type));
    default:  // room for the RIFF or RF64 header and its chunks
      // For 1 MB: (1048576 − 4096) / 192 = 5440 frames; max keeps tiny sizes at 0.
      return std::max<int64_t>(0, static_cast<int64_t>((bytes - 4096) / frame_bytes(type)));
  }
}

}  // namespace

std::string parse(const std::vector<std::string> &args, Options *out) {
  Options options;
  std::vector<std::string> operands;
  // Parsing into a local record leaves *out untouched when any check fails.
  std::string why = zeltool::parse_options(args, option_table(), &options, &operands);
  if (why.empty()) why = operands_error(options, operands);
  if (!why.empty()) return why;
  if (options.help) {
    *out = options;
    return "";
  }
  // operands_error has already ensured exactly one operand, so front() is valid here.
  options.output = operands.front();
  infer_type(&options);
  // The type must be inferred first, because the standard-output and file-size checks depend on
  // it.
  if (std::string why = check_combinations(options); !why.empty()) return why;
  *out = options;
  return "";
}

const char *type_name(FileType type) {
  switch (type) {
    case FileType::wav:
      return "wav";
    case FileType::rf64:
      return "rf64";
    case FileType::h5:
      return "h5";
    // Covers raw.
    default:
      return "raw";
  }
}

int ring_megabytes(const Options &options) {
  if (options.ring_given) return options.ring_mb;
  // Sized at 44100 Hz whatever the rate. The default 10 s gives (10 + 2) × 44100 × 192 = 101606400
  // bytes, ceil(96.9) = 97 MB.
  const double bytes = (options.silence_limit_s + 2) * 44100 * 192;
  const int wanted = static_cast<int>(std::ceil(bytes / 1048576));
  // The floor is ring_mb, which is 64 when --ring is absent; the ceiling matches the --ring range.
  return std::clamp(wanted, options.ring_mb, 2047);
}

int64_t frame_limit(const Options &options, int rate) {
  // A frame count wins; check_combinations keeps both from being set.
  if (options.frames > 0) return options.frames;
  // 1.5 s at 22050 Hz gives 33075 frames; a tiny positive duration rounds up to 1, so it never
  // turns into "no limit".
  if (options.duration_s > 0) return std::max<int64_t>(1, std::llround(options.duration_s * rate));
  return 0;
}

bool splits(const Options &options) {
  return options.max_file_time_s > 0 || options.max_file_size_mb > 0;
}

int frame_bytes(FileType type) {
  // 64 channels of 4 bytes for h5 and of 3 bytes for the other types.
  return type == FileType::h5 ? 256 : 192;
}

int64_t file_frame_limit(const Options &options, int rate, std::string *why) {
  // The smallest file must hold one datagram of 5 frames.
  constexpr int64_t kDatagramFrames = 5;
  int64_t frames = 0;
  if (options.max_file_time_s > 0) {
    // The cap at 9e18 keeps llround within int64 for huge times or rates.
    frames = std::llround(std::min(options.max_file_time_s * rate, 9e18));
    if (frames < kDatagramFrames) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "--max-file-time %g s is too short to hold one datagram (%d frames at %d Hz)",
                    options.max_file_time_s, static_cast<int>(kDatagramFrames), rate);
      *why = text;
      // On a failure 0 is returned, the same as "no split", so callers must check *why.
      return 0;
    }
  }
  if (options.max_file_size_mb > 0) {
    // MB means 2^20 bytes here.
    const int64_t by_size = frames_in_bytes(options.max_file_size_mb * 1048576, options.type);
    if (by_size < kDatagramFrames) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "--max-file-size %g MB is too small to hold one datagram in a %s file",
                    options.max_file_size_mb, type_name(options.type));
      *why = text;
      return 0;
    }
    // With both limits the smaller wins: 60 s at 44100 Hz is 2646000 frames, while 100 MB raw is
    // 546133, so 546133 is used.
    frames = frames > 0 ? std::min(frames, by_size) : by_size;
  }
  // Stays 0 when neither limit is set.
  return frames;
}

std::string usage() {
  return R"(Usage: zelrecord [OPTION]... OUTPUT
Record the 64-channel microphone array to OUTPUT ('-' for standard output, raw only).

  -D, --address ADDR     the array's IPv4 address (default 127.0.0.2)
  -r, --rate 22050|44100 sampling rate in Hz (default: the array's current rate)
      --slave            run the array as a clock slave (default: master)
  -d, --duration SECONDS stop after SECONDS of audio (decimals allowed; 0: no limit)
  -s, --frames FRAMES    stop after FRAMES sample frames (0: no limit)
  -t, --type raw|wav|rf64|h5
                         file type (default: from OUTPUT's extension .wav, .rf64 or
                         .h5, else raw); raw is the sample frames as captured, 192
                         bytes each, as zelnormalize reads them; wav and rf64 hold 64
                         channels of 24-bit PCM, rf64 for files past 4 GiB; h5 is
                         HDF5 with a float32 dataset time_data (frames, 64), full
                         scale [-1, 1), its attribute sample_freq the rate, and the
                         start time and loss counts as attributes
      --mean FILE --gain FILE
                         normalize every sample with zelnormalize's two files
      --wait-frame N     start with the datagram after the one numbered N (0 to 65535)
      --drop N           drop the first N sample frames (in whole datagrams of 5)
      --fix-delay        delay the odd channels by one sample
      --ring MB          ring buffer in memory, 16 to 2047 MB (default 64, or more to
                         hold an outage of the silence limit)
      --silence-limit SECONDS
                         ride through silences of the array up to SECONDS (0.1 to
                         3600, default 10), recorded as silence of their length
      --max-file-time SECONDS
      --max-file-size MB go on in a new file each time one holds SECONDS of audio or
                         reaches MB megabytes (2^20 bytes), whichever comes first: the
                         files are OUTPUT numbered -0001, -0002, ... before its
                         extension, each complete on its own, with no frame lost or
                         repeated between them
      --no-realtime      run the capture thread at normal priority (default: real-time
                         priority where this host allows it)
  -q, --quiet            no status line, no summary: only errors, and warnings of
                         lost or overwritten frames
  -h, --help             print this help and exit

Without -d or -s, recording goes on until Ctrl-C (SIGINT) or SIGTERM, which stop it
cleanly and leave a complete file. On a terminal a status line shows the elapsed
time, the frames written, the lost frames and the peak level of the quietest and
the loudest channel. The start line says whether the capture runs at real-time
priority, and a warning follows when the socket buffer holds under 100 ms of the
stream without it. Lost frames are told apart: those dropped by this host (its
socket buffer was full) and those missing from the network. Exit status: 0 on
success, 1 on failure, 2 on bad arguments.
)";
}

}  // namespace zelrecord
