// The read loop of the live tools' meters: every buffer of the default cursor, measured, with
// the ring overflows it met counted.
#pragma once

#include <atomic>
#include <functional>

#include "levels.h"
#include "zellib.h"

namespace zeltool {

// Reads buffers of `frames` sample frames through the handle's default cursor until `stop` is set
// or a read fails (the capture ended), and hands each to `take` with its sums. A read after which
// the cursor had skipped frames counts one in `overflows`: the writer overwrote data before it was
// read.
void read_measured_blocks(zelarray_t *handle, int frames, const std::atomic<bool> &stop,
                          std::atomic<int> &overflows,
                          const std::function<void(const unsigned char *, const Block &)> &take);

}  // namespace zeltool
