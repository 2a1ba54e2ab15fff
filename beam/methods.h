// The high-resolution methods: CLEAN-SC, orthogonal and functional beamforming, each computed per
// bin from that bin's averaged cross-spectral matrix and summed over the band.
#ifndef ZELBEAM_METHODS_H
#define ZELBEAM_METHODS_H

#include <complex>
#include <functional>
#include <vector>

#include "beam_internal.h"

struct zelbeam;

namespace zelbeam_detail {

using Complex = std::complex<double>;

// Writes bin `bin`'s cross-spectral matrix over the active microphones, M*M values row-major
// (out[i*M + j] = C_ij); returns a status.
using CsmOfBin = std::function<int(int bin, Complex *out)>;

// Scratch of one beamformer's methods, sized at the first map that needs it.
struct MethodWork {
  // Steering vectors of one bin in tiles of kernel_lanes points, [tile][mic][2][lane]: those
  // of the current bin at bin_tiles, in `tiles` or in the shared cache.
  const float *bin_tiles = nullptr;
  std::vector<float> tiles;
  std::vector<float> turn_r, turn_i;       // the engine's steering kernel output, [mic][padded]
  std::vector<Complex> csm;                // M*M
  std::vector<double> upper_re, upper_im;  // a matrix's strict upper triangle, rows padded to 4s
  std::vector<double> diagonal, wide;      // M, and one tile's vectors in double
  std::vector<double> dirty;               // per point: CLEAN-SC's residual map, functional's beam
  std::vector<double> removed_map;         // per point: one vector's map in the eigen form
  std::vector<float> clean;                // per point, CLEAN-SC's accumulated source powers
  std::vector<double> eigenvalues;
  std::vector<Complex> vectors;  // M*M
  std::vector<Complex> w, d, p, next;
  std::vector<double> ur, ui, q, projected, removed, history;  // one vector's projections
  std::vector<double> norm;    // per point, hᴴh of the steering: functional's n_g
  std::vector<double> origin;  // per point, distance to the reference point
  bool ready = false;
  bool allocate(const zelbeam &beam);
};

// Steering tiles of the bins first, first + 1, ... of the band last mapped, slot after slot, as
// far as `cached` (a byte per slot, so that threads may fill different slots) says they are
// filled.
struct SteeringCache {
  int first = -1;
  std::vector<float> tiles;
  std::vector<char> cached;
};

// A beamformer's methods: the cache, and the scratch of the two threads a band may be split over.
struct MethodState {
  SteeringCache cache;
  MethodWork work[2];
  std::vector<double> second_power;  // per point, the second thread's part of the band
};

// The validity check of a method's settings: ZELBEAM_OK or the status naming the bad field.
int check_method(const zelbeam_method_settings_t &method, int mics);

// Band power per grid point (beam->points values, summed over bins first..last) under the
// beamformer's method, which must not be the conventional one.
int method_band_power(zelbeam *beam, int first, int last, const CsmOfBin &csm_of_bin,
                      double *power);

}  // namespace zelbeam_detail

#endif
