/*
 * Reads the capture buffer by buffer until stopped or a read fails, measures each buffer and hands
 * it on, and counts an overflow whenever the default cursor's skipped-frame total changed across a
 * read.
 */
#include "block_reader.h"

#include <vector>

namespace zeltool {

void read_measured_blocks(zelarray_t *handle, int frames, const std::atomic<bool> &stop,
                          std::atomic<int> &overflows,
                          const std::function<void(const unsigned char *, const Block &)> &take) {
  std::vector<unsigned char> buffer(static_cast<size_t>(frames) * kFrameBytes);
  zelerror err = 0;
  zelcursor_t *cursor = zelarray_get_default_cursor(handle, &err);
  // Baseline taken before the first read, so only skips during the loop count.
  uint64_t skipped = zelcursor_get_skipped_frames(handle, cursor, &err);
  while (!stop.load()) {
    if (zelarray_get_databuffer(handle, buffer.data(), nullptr, &err) != zel_true) return;
    const uint64_t now = zelcursor_get_skipped_frames(handle, cursor, &err);
    if (now != skipped) ++overflows;
    skipped = now;
    take(buffer.data(), measure_block(buffer.data(), frames));
  }
}

}  // namespace zeltool
