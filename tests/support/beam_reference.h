// The reference recording and the results computed from it, as the beamforming tests read them.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zeltest {

inline std::vector<char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw recording's samples: 24-bit big-endian two's complement, divided by 2^23.
inline std::vector<float> raw_samples(const std::string &path) {
  const std::vector<char> raw = read_file(path);
  std::vector<float> samples(raw.size() / 3);
  for (size_t s = 0; s < samples.size(); ++s) {
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data() + 3 * s);
    int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    if (v >= 0x800000) v -= 0x1000000;
    samples[s] = static_cast<float>(v) / 8388608.0f;
  }
  return samples;
}

// The reference recording of `folder`, read once per test program and shared by its tests.
inline const std::vector<float> &reference_recording(const std::string &folder) {
  static const std::vector<float> samples = raw_samples(folder + "/two_sources.raw");
  return samples;
}

// A file of float64 values in this machine's byte order.
inline std::vector<double> f64_values(const std::string &path) {
  const std::vector<char> raw = read_file(path);
  std::vector<double> values(raw.size() / sizeof(double));
  std::memcpy(values.data(), raw.data(), values.size() * sizeof(double));
  return values;
}

// The first maximum in map order, as acoular's argmax.
inline size_t first_max(const std::vector<double> &map) {
  size_t best = 0;
  for (size_t g = 1; g < map.size(); ++g) best = map[g] > map[best] ? g : best;
  return best;
}

}  // namespace zeltest
