// Recorded signals for the point sources.
#pragma once

#include <string>

#include "zelsim.h"

namespace zelsim::cli {

// Reads a mono sound file (a WAV, or anything libsndfile reads) as the recorded signal of
// *source, with its rate. Returns "" on success, else a one-line reason; *source is untouched
// then.
std::string read_source_signal(const std::string &path, PointSource *source);

}  // namespace zelsim::cli
