// zelbeam --listen: the sound from points of a recording, into a WAV file.
#pragma once

#include "options.h"

namespace zelbeam_cli {

// Streams the selection of the input through a listener toward the --listen points into the
// -o WAV file (32-bit float, a channel per point) and prints one line per point. Returns the
// exit status; failures are one message on standard error.
int run_listen(const Options &o);

}  // namespace zelbeam_cli
