// What the benchmarks share: clocks, the best of several rounds, and the reference recording's
// raw 24-bit frames as floats.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelbench {

// CPU seconds this process has used: the benches' measure on a shared machine.
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The shortest wall-clock time of `rounds` runs: the one least disturbed by the other core.
template <class F>
double best_seconds(int rounds, F &&run) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t = std::chrono::steady_clock::now();
    run();
    best =
        std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

// The samples of a raw recording (24-bit big-endian two's complement) divided by 2^23; empty
// when the file cannot be read.
inline std::vector<float> read_signal(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> samples(raw.size() / 3);
  for (size_t s = 0; s < samples.size(); ++s) {
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data() + 3 * s);
    int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    if (v >= 0x800000) v -= 0x1000000;
    samples[s] = static_cast<float>(v) / 8388608.0f;
  }
  return samples;
}

}  // namespace zelbench
