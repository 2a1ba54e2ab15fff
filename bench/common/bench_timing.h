// What the benchmarks share: clocks and the best of several rounds.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>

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

}  // namespace zelbench
