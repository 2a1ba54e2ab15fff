// The reference recording (8192 frames of 64 channels) and its array, on which both beamforming
// benchmarks measure, read as the tests read them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "beam_reference.h"
#include "zelbeam.h"

namespace zelbench {

struct Reference {
  zelbeam_geometry_t *geometry;
  std::vector<float> signal;
};

// Reads both from the folder the build names; ends the program with a message when either is
// missing.
inline Reference load_reference(const char *program) {
  const std::string data = ZELBEAM_BENCH_DATA;
  zelbeam_error err = 0;
  Reference r{zelbeam_geometry_read((data + "/array_64.xml").c_str(), &err),
              zeltest::raw_samples(data + "/two_sources.raw")};
  if (r.geometry == nullptr || r.signal.size() != 8192u * 64) {
    std::fprintf(stderr, "%s: reference data missing under %s\n", program, data.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace zelbench
