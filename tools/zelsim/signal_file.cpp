/*
 * Reads a mono sound file through libsndfile into memory as floats and makes it the recorded
 * signal of a PointSource. Files that are not mono, are empty, exceed the frame cap or read short
 * are refused with a one-line reason.
 */
#include "signal_file.h"

#include <sndfile.h>

#include <memory>
#include <new>
#include <vector>

namespace zelsim::cli {
namespace {

// Ten minutes at the array's top rate: the whole signal is held in memory.
constexpr sf_count_t kMaxFrames = 600 * 44100;

}  // namespace

std::string read_source_signal(const std::string &path, PointSource *source) {
  SF_INFO info{};
  // The deleter closes the file on every return, early refusals included.
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(path.c_str(), SFM_READ, &info),
                                                     sf_close);
  // With no handle to ask, sf_strerror(nullptr) reports why the open failed.
  if (!file) return "cannot read '" + path + "': " + sf_strerror(nullptr);
  if (info.channels != 1)
    return "'" + path + "' has " + std::to_string(info.channels) +
           " channels: a source signal is mono";
  if (info.frames <= 0) return "'" + path + "' holds no samples";
  // The cap is 600 * 44100 = 26,460,000 frames, about 106 MB of floats.
  if (info.frames > kMaxFrames) return "'" + path + "' is longer than 10 minutes";
  auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(info.frames));
  if (sf_readf_float(file.get(), samples->data(), info.frames) != info.frames)
    return "cannot read '" + path + "': " + sf_strerror(file.get());
  // The source is written only after a complete read, so any refusal leaves it unchanged.
  source->signal = std::move(samples);
  source->signal_path = path;
  source->signal_rate = info.samplerate;
  return "";
}

}  // namespace zelsim::cli
