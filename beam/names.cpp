// The names of bands, steering formulations and methods: the one table every program and binding
// asks.
#include <array>
#include <string>
#include <string_view>

#include "zelbeam.h"

namespace {

struct Named {
  int code;
  std::string_view name;
};

constexpr std::array<Named, 3> bands = {{
    {ZELBEAM_BAND_THIRD, "third"},
    {ZELBEAM_BAND_OCTAVE, "octave"},
    {ZELBEAM_BAND_BIN, "bin"},
}};

constexpr std::array<Named, 4> steerings = {{
    {ZELBEAM_STEER_CLASSIC, "classic"},
    {ZELBEAM_STEER_INVERSE, "inverse"},
    {ZELBEAM_STEER_TRUE_LEVEL, "true level"},
    {ZELBEAM_STEER_TRUE_LOCATION, "true location"},
}};

constexpr std::array<Named, 5> methods = {{
    {ZELBEAM_METHOD_CONVENTIONAL, "conventional"},
    {ZELBEAM_METHOD_CLEANSC, "cleansc"},
    {ZELBEAM_METHOD_ORTHOGONAL, "orth"},
    {ZELBEAM_METHOD_FUNCTIONAL, "functional"},
    {ZELBEAM_METHOD_ORTHOGONAL, "orthogonal"},  // the long spelling, taken but never given
}};

template <size_t N>
const char *name_of(const std::array<Named, N> &table, int code) {
  for (const Named &entry : table) {
    if (entry.code == code) return entry.name.data();
  }
  return nullptr;
}

// Command lines spell a name's spaces as hyphens, so both are taken.
template <size_t N>
int code_of(const std::array<Named, N> &table, const char *name) {
  if (name == nullptr) return -1;
  std::string spaced(name);
  for (char &c : spaced) {
    if (c == '-') c = ' ';
  }
  for (const Named &entry : table) {
    if (entry.name == spaced) return entry.code;
  }
  return -1;
}

}  // namespace

extern "C" {

const char *zelbeam_band_name(int band) {
  return name_of(bands, band);
}

const char *zelbeam_steer_name(int steer) {
  return name_of(steerings, steer);
}

const char *zelbeam_method_name(int method) {
  return name_of(methods, method);
}

int zelbeam_method_code(const char *name) {
  return code_of(methods, name);
}

int zelbeam_band_code(const char *name) {
  return code_of(bands, name);
}

int zelbeam_steer_code(const char *name) {
  return code_of(steerings, name);
}

}  // extern "C"
