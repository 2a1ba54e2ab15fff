/*
 * Turns the zelbeam command line into an Options value and checks it. Each option that takes a
 * value has a setter in option_table. The setter parses the text, writes its field and returns ""
 * or a one-line complaint. Factories such as setting, named, seconds, method_count and map_only
 * build those setters from a field and its rules. parse starts from the library's defaults, hands
 * args to zeltool::parse_options with that table, then checks what only the whole line can show:
 * the required options, map versus --listen, the method's own settings and the output type. *out
 * is written only on success or when help was asked for.
 */
#include "options.h"

#include <cmath>
#include <map>

#include "command_line.h"

namespace zelbeam_cli {
namespace {

using Setter = zeltool::OptionTable<Options>::Setter;

// Accepts only a string that strtod reads completely as a finite number. Leading blanks (which
// strtod would skip), trailing text, out-of-range values that set errno, and inf or nan are all
// refused. *out is left untouched then.
bool to_double(const std::string &text, double *out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  // strtod reports range errors only through errno, so errno is cleared first.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

// Reads exactly six comma-separated numbers into the grid, then lets the library judge them.
std::string set_grid(const std::string &text, Options *o) {
  double v[6];
  size_t begin = 0;
  // The loop test demands a comma after each of the first five values and none after the sixth. So
  // "0,1,0,1,2" fails at k = 4, and "0,1,0,1,2,0.1,3" fails at k = 5.
  for (int k = 0; k < 6; ++k) {
    const size_t end = text.find(',', begin);
    // When end is npos, end - begin is huge and substr simply takes the rest of the text.
    if ((end == std::string::npos) != (k == 5) ||
        !to_double(text.substr(begin, end - begin), &v[k]))
      return "invalid --grid '" + text + "': expected XMIN,XMAX,YMIN,YMAX,Z,INC in metres";
    begin = end + 1;
  }
  o->grid = zelbeam_grid_t{v[0], v[1], v[2], v[3], v[4], v[5]};
  zelbeam_error err = ZELBEAM_OK;
  // zelbeam_grid_shape returning 0 is the library's refusal, with err naming the reason.
  if (zelbeam_grid_shape(&o->grid, nullptr, nullptr, &err) == 0)
    return "invalid --grid '" + text + "': " + zelbeam_strerror(err);
  // grid_given is set only after the library accepted the grid; parse requires it for a map.
  o->grid_given = true;
  return "";
}

// The same for a field of the library's settings.
Setter setting(const char *name, const std::map<std::string, int> &words,
               int zelbeam_settings_t::*field, const char *expected) {
  // words is captured by copy, so the lambda keeps its own map even though the table passes a
  // temporary braced list.
  return [=](const std::string &text, Options *o) -> std::string {
    auto it = words.find(text);
    if (it == words.end()) return std::string("invalid ") + name + " '" + text + "': " + expected;
    // field is a pointer to an int member of zelbeam_settings_t, so one factory serves both
    // overlap and diagonal_removal.
    o->settings.*field = it->second;
    return "";
  };
}

// An option that names a band or a steering formulation, by the library's own names.
template <class Field>
Setter named(const char *name, int (*code_of)(const char *), Field field, const char *expected) {
  // code_of is the library's name lookup, with a negative result for an unknown name. field
  // returns a reference, so the code can land in a nested member such as settings.steer or a plain
  // one such as band.
  return [=](const std::string &text, Options *o) -> std::string {
    const int code = code_of(text.c_str());
    if (code < 0) return std::string("invalid ") + name + " '" + text + "': " + expected;
    field(o) = code;
    return "";
  };
}

// zero_allowed separates --start, where 0 is the beginning, from --duration, where 0 already means
// "to the end" and so cannot be given.
Setter seconds(const char *name, double Options::*field, bool zero_allowed) {
  return [=](const std::string &text, Options *o) -> std::string {
    double v = 0;
    if (!to_double(text, &v) || v < 0 || (!zero_allowed && v == 0))
      return std::string("invalid ") + name + " '" + text + "': expected seconds " +
             (zero_allowed ? ">= 0" : "> 0");
    o->*field = v;
    return "";
  };
}

// A whole number in [lowest, highest] for a field of the method's settings.
Setter method_count(const char *name, int zelbeam_method_settings_t::*field, bool Options::*given,
                    int64_t lowest, int64_t highest, const char *expected) {
  return [=](const std::string &text, Options *o) -> std::string {
    int64_t v = 0;
    // The range is checked on the 64-bit value before narrowing, so the cast to int below is exact
    // for any accepted text.
    if (!zeltool::to_int64(text, &v) || v < lowest || v > highest)
      return std::string("invalid ") + name + " '" + text + "': expected " + expected;
    o->method.*field = static_cast<int>(v);
    // given points at the matching *_given flag that check_method_options reads.
    o->*given = true;
    return "";
  };
}

std::string set_gamma(const std::string &text, Options *o) {
  // The text is parsed straight into the method's settings; gamma_given is set only once it
  // passed.
  if (!to_double(text, &o->method.gamma) || o->method.gamma <= 0)
    return "invalid --gamma '" + text + "': expected a finite number above 0";
  o->gamma_given = true;
  return "";
}

std::string set_damping(const std::string &text, Options *o) {
  // Accepts the half-open range (0, 1]: 1 is taken, while 0 and 1.5 are not.
  if (!to_double(text, &o->method.damping) || o->method.damping <= 0 || o->method.damping > 1)
    return "invalid --damping '" + text + "': expected a number above 0 and at most 1";
  o->damping_given = true;
  return "";
}

// Every accepted count is above 0, which is how check_method_options tells that --sources was
// given.
std::string set_sources(const std::string &text, Options *o) {
  int64_t v = 0;
  if (!zeltool::to_int64(text, &v) || v < 1 || v > 1000000)
    return "invalid --sources '" + text + "': expected a whole number from 1";
  o->sources = static_cast<int>(v);
  return "";
}

// Settings of one method given with another are refused rather than ignored.
std::string check_method_options(const Options &o) {
  // This reads method.method, so parse must copy method_choice into it before calling.
  const int m = o.method.method;
  if (o.gamma_given && m != ZELBEAM_METHOD_FUNCTIONAL) return "--gamma needs --method functional";
  if (o.components_given && m != ZELBEAM_METHOD_ORTHOGONAL)
    return "--components needs --method orth";
  // When both are given, --damping is the one named in the message.
  if ((o.damping_given || o.iterations_given) && m != ZELBEAM_METHOD_CLEANSC)
    return std::string(o.damping_given ? "--damping" : "--iterations") + " needs --method cleansc";
  if (o.sources > 0 && m != ZELBEAM_METHOD_CLEANSC && m != ZELBEAM_METHOD_ORTHOGONAL)
    return "--sources needs --method cleansc or orth";
  return "";
}

std::string set_block(const std::string &text, Options *o) {
  int64_t v = 0;
  // v & (v - 1) clears the lowest set bit, so it is zero for a power of two. For example, 1024 &
  // 1023 is 0, while 1000 & 999 is 992 and is refused.
  if (!zeltool::to_int64(text, &v) || v < ZELBEAM_BLOCK_MIN || v > ZELBEAM_BLOCK_MAX ||
      (v & (v - 1)) != 0) {
    return "invalid --block '" + text + "': expected a power of two from " +
           std::to_string(ZELBEAM_BLOCK_MIN) + " to " + std::to_string(ZELBEAM_BLOCK_MAX);
  }
  o->settings.block = static_cast<int>(v);
  return "";
}

// One frequency or several, separated by commas; each must be a number above 0 and differ from
// the others.
std::string set_freq(const std::string &text, Options *o) {
  // Clearing first makes a later --freq replace an earlier one instead of adding to it.
  o->freqs.clear();
  o->freq_texts.clear();
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(',', begin);
    // The last item runs to the end of the text; an empty item, as in "100,", fails to_double.
    const std::string item = text.substr(begin, end == std::string::npos ? end : end - begin);
    double f = 0;
    if (!to_double(item, &f) || f <= 0)
      return "invalid --freq '" + text +
             "': expected frequencies in Hz above 0, separated by commas";
    for (size_t i = 0; i < o->freqs.size(); ++i) {
      // Duplicates are found by parsed value, so "100,100.0" is refused, and the message quotes
      // the earlier spelling.
      if (o->freqs[i] == f)
        return "invalid --freq '" + text + "': " + o->freq_texts[i] + " Hz is given twice";
    }
    o->freqs.push_back(f);
    // The text is kept as written, because it names that frequency's map in an .npz.
    o->freq_texts.push_back(item);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  o->freq_given = true;
  return "";
}

std::string set_rate(const std::string &text, Options *o) {
  if (!to_double(text, &o->raw_rate) || o->raw_rate <= 0)
    return "invalid --rate '" + text + "': expected a sampling rate in Hz above 0";
  o->rate_given = true;
  return "";
}

std::string set_listen(const std::string &text, Options *o) {
  double v[3];
  size_t begin = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t end = text.find(',', begin);
    // Same shape rule as set_grid: a comma must follow each of the first two values and none the
    // third.
    if ((end == std::string::npos) != (k == 2) ||
        !to_double(text.substr(begin, end - begin), &v[k]))
      return "invalid --listen '" + text + "': expected X,Y,Z in metres";
    begin = end + 1;
  }
  // listen holds three numbers per point, so size() / 3 is the number of points so far. The check
  // comes before appending, so at most ZELBEAM_MAX_POINTS are kept.
  if (o->listen.size() / 3 >= ZELBEAM_MAX_POINTS)
    return "too many --listen: " + std::string(zelbeam_strerror(ZELBEAM_EPOINTS));
  o->listen.insert(o->listen.end(), v, v + 3);
  return "";
}

// An option that only a map uses, noted so that --listen can refuse it.
Setter map_only(const char *name, const Setter &set) {
  return [=](const std::string &text, Options *o) -> std::string {
    // The name is noted before the value is parsed, and each call overwrites it, so the last map
    // option given is the one reported. parse looks at it only when --listen is also given.
    o->map_option = name;
    return set(text, o);
  };
}

std::string set_output(const std::string &text, Options *o) {
  static const std::map<std::string, OutputType> types = {{".npy", OutputType::npy},
                                                          {".npz", OutputType::npz},
                                                          {".csv", OutputType::csv},
                                                          {".png", OutputType::png},
                                                          {".wav", OutputType::wav}};
  // The extension is everything from the last dot, matched case-sensitively: "map.png" is taken,
  // while "map.PNG" and a name with no dot are refused.
  const size_t dot = text.rfind('.');
  auto it = dot == std::string::npos ? types.end() : types.find(text.substr(dot));
  if (it == types.end())
    return "invalid -o '" + text + "': the name must end in .npy, .npz, .csv, .png or .wav";
  o->output = text;
  o->output_type = it->second;
  return "";
}

const zeltool::OptionTable<Options> &option_table() {
  // Built once, on first use. The first list holds the options taking a value, the second the
  // flags that set a bool member, and the third the one-letter aliases of long names. Options
  // wrapped in map_only are the ones refused together with --listen.
  static const zeltool::OptionTable<Options> table = {
      {
          {"geometry",
           [](const std::string &text, Options *o) -> std::string {
             // Only an empty FILE is refused here; the file itself is not opened by this setter.
             if (text.empty()) return "invalid --geometry '': expected a file";
             o->geometry = text;
             o->geometry_given = true;
             return "";
           }},
          {"grid", map_only("--grid", set_grid)},
          {"freq", map_only("--freq", set_freq)},
          {"band", map_only("--band", named(
                                          "--band", zelbeam_band_code,
                                          [](Options *o) -> int & { return o->band; },
                                          "expected third, octave or bin"))},
          {"block", map_only("--block", set_block)},
          {"overlap",
           map_only("--overlap", setting("--overlap", {{"0", 0}, {"50", 50}, {"75", 75}},
                                         &zelbeam_settings_t::overlap, "expected 0, 50 or 75"))},
          {"steer",
           named(
               "--steer", zelbeam_steer_code, [](Options *o) -> int & { return o->settings.steer; },
               "expected classic, inverse, true-level or true-location")},
          {"diagonal", map_only("--diagonal", setting("--diagonal", {{"remove", 1}, {"keep", 0}},
                                                      &zelbeam_settings_t::diagonal_removal,
                                                      "expected remove or keep"))},
          {"listen", set_listen},
          {"start", seconds("--start", &Options::start_s, true)},
          {"duration", seconds("--duration", &Options::duration_s, false)},
          {"rate", set_rate},
          {"output", set_output},
          {"method", named(
                         "--method", zelbeam_method_code,
                         [](Options *o) -> int & { return o->method_choice; },
                         "expected conventional, cleansc, orth or functional")},
          {"gamma", set_gamma},
          {"components",
           method_count("--components", &zelbeam_method_settings_t::components,
                        &Options::components_given, 1, 1000000, "a whole number from 1")},
          {"damping", set_damping},
          {"iterations", method_count("--iterations", &zelbeam_method_settings_t::iterations,
                                      &Options::iterations_given, 0, 1000000,
                                      "a whole number from 0 (0: twice the microphones)")},
          {"sources", set_sources},
      },
      {{"help", &Options::help}, {"allow-gaps", &Options::allow_gaps}},
      {{'o', "output"}, {'h', "help"}},
  };
  return table;
}

}  // namespace

std::string parse(const std::vector<std::string> &args, Options *out) {
  Options o;
  // The library's defaults are filled in before parsing, so that each option overrides only its
  // own field.
  zelbeam_settings_default(&o.settings);
  zelbeam_method_default(&o.method);
  std::vector<std::string> operands;
  if (std::string why = zeltool::parse_options(args, option_table(), &o, &operands); !why.empty())
    return why;
  // Help skips every later check, so "--help" alone succeeds without --geometry or an INPUT.
  if (o.help) {
    *out = o;
    return "";
  }
  if (!o.geometry_given) return "missing --geometry";
  // A non-empty listen selects sound output: no map option may appear, and the output must be
  // .wav. Otherwise a map is made, which needs --grid and --freq and any output but .wav.
  if (!o.listen.empty()) {
    if (!o.map_option.empty())
      return "--listen writes sound, not a map: " + o.map_option + " does not apply";
    if (o.output_type != OutputType::wav) return "--listen needs -o OUT.wav";
  } else {
    if (!o.grid_given) return "missing --grid";
    if (!o.freq_given) return "missing --freq";
    if (o.output_type == OutputType::wav)
      return "invalid -o '" + o.output + "': a map is written as .npy, .npz, .csv or .png";
  }
  if (operands.empty()) return "missing INPUT (a recording)";
  o.inputs = operands;
  // method_choice is copied only now, after the defaults were set and just before
  // check_method_options reads it.
  o.method.method = o.method_choice;
  if (std::string why = check_method_options(o); !why.empty()) return why;
  // OutputType::none means no -o was given, so several frequencies may still be asked for when
  // only the peak lines are printed.
  if (o.freqs.size() > 1 && o.output_type != OutputType::none && o.output_type != OutputType::npz)
    return "invalid -o '" + o.output + "': the maps of several frequencies go to one .npz file";
  *out = o;
  return "";
}

// ZELBEAM_ECOMPONENTS gets its own message, with the valid range 1 to the number of microphones
// the caller passes. Any other failure uses the library's text.
std::string method_refusal(const Options &o, int status, int microphones) {
  if (status == ZELBEAM_OK) return "";
  if (status == ZELBEAM_ECOMPONENTS)
    return "invalid --components '" + std::to_string(o.method.components) + "': expected 1 to " +
           std::to_string(microphones) + " (the microphones taking part)";
  return std::string("invalid method settings: ") + zelbeam_strerror(status);
}

std::string usage() {
  // The help text. Its option names and defaults must be kept in step with option_table and the
  // parse checks when an option changes.
  return R"(Usage: zelbeam --geometry G.xml --grid XMIN,XMAX,YMIN,YMAX,Z,INC --freq HZ[,HZ..]
               [--band third|octave|bin] [--block N] [--overlap 0|50|75]
               [--steer classic|inverse|true-level|true-location]
               [--diagonal remove|keep] [--method M [--gamma G] [--components N]
               [--damping D] [--iterations N] [--sources K]]
               [--start S] [--duration S] [--allow-gaps]
               [-o OUT] INPUT...
       zelbeam --geometry G.xml --listen X,Y,Z [--listen X,Y,Z]... [--steer S]
               [--start S] [--duration S] [--rate HZ] -o OUT.wav INPUT...
A beamforming map of a recording: where the sound in a band came from. With
--listen, the sound that came from a point instead.

  --geometry FILE   microphone positions: XML of <pos x=".." y=".." z=".."/>, one
                    per channel in channel order, in metres
  --grid ...        the map's points, in metres: x from XMIN to XMAX and y from
                    YMIN to YMAX in steps of INC, in the plane z = Z
  --freq HZ[,HZ..]  centre frequency of the band, or several: their maps come
                    from one reading of the recording
  --band B          third (default), octave or bin (the first FFT bin at or
                    above HZ)
  --block N         FFT block in frames, a power of two from 128 to 8192
                    (default 1024)
  --overlap P       overlap of the blocks in percent: 0, 50 (default) or 75
  --steer S         steering: classic, inverse, true-level (default) or
                    true-location
  --diagonal D      remove (default) or keep the cross-spectral diagonal
  --method M        conventional (default); cleansc (CLEAN-SC: sources removed
                    one by one with their coherent part, a map of the removed
                    powers); orth (each of the strongest eigen-components of the
                    cross-spectral matrix at its beam maximum); functional
                    (the matrix's 1/G-th power beamformed, raised to G; always
                    keeps the diagonal)
  --gamma G         functional's exponent, above 0 (default 1: conventional)
  --components N    orth: the strongest N eigen-components, 1 to the
                    microphones (default 1)
  --damping D       cleansc: share of each source removed per step, in (0, 1]
                    (default 0.6)
  --iterations N    cleansc: steps at most per FFT bin, 0 for twice the
                    microphones (default 0)
  --sources K       cleansc and orth: after each peak line, the map's K
                    strongest local maxima: source X Y Z LEVEL dB
  --start S         skip the first S seconds of the recording (default 0)
  --duration S      use S seconds from there (default: to the end)
  --rate HZ         sampling rate of a raw recording (default 44100); other
                    files carry their own
  -o, --output OUT  write the map: OUT.npy (float64 dB, shape (nx, ny), x
                    first), OUT.csv (x,y,z,level_db rows), OUT.png (a colour
                    map with a dB scale, the microphones and the peak) or
                    OUT.npz (one map per frequency, named as written in
                    --freq, and the axes x and y); several frequencies need
                    OUT.npz
  --allow-gaps      map HDF5 files whose start_frame shows a gap between them:
                    no block spans the gap, and the gaps are reported
  --listen X,Y,Z    delay-and-sum toward the point (metres) in the time domain
                    and write it to OUT.wav (32-bit float at the recording's
                    rate); each --listen adds a channel, in order, up to 64.
                    Sample n is the sound the point sent at time n/rate; the
                    output is shorter than the input by the delay from the
                    point to the farthest microphone
  -h, --help        print this help and exit
      --version     print the version and exit

INPUT is a recording as zelrecord writes it: .h5 (dataset time_data, frames x
channels, attribute sample_freq), .wav or .rf64 (PCM), anything else raw
(192-byte sample frames of 64 big-endian 24-bit samples). Levels are in dB re
20 uPa with full scale as 1. zelbeam prints one line per frequency, in the
order given: peak X Y Z LEVEL dB; with --listen, one line per point: listen X Y
Z LEVEL dB, the level of the point's output (its rms). Several INPUTs are one
recording in that order, as zelrecord splits one (--max-file-time): the blocks
run on across the files. They must share their rate and channels, and HDF5
files' start_frame must show neither an overlap nor a gap. --start and
--duration select from them all. A sample that is not a finite number fails the
map: FILE: frame F of channel C is not finite.
Exit status: 0 on success, 1 on failure, 2 on bad arguments.
)";
}

}  // namespace zelbeam_cli
