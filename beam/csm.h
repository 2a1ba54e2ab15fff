// The cross-spectral matrix record, and the steps from it to a map that the methods share.
#ifndef ZELBEAM_CSM_H
#define ZELBEAM_CSM_H

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include <fftw3.h>

#include "beam_internal.h"
#include "engine.h"

struct zelbeam_csm {
  // Settings the blocks were made with; a map or a merge needs the same.
  double rate = 0;
  int block = 0, overlap = 0, hop = 0;  // overlap in percent
  int channels = 0, mics = 0;
  std::vector<int> active;  // the channels that take part, ascending
  std::vector<int> bins;    // the FFT bins held, ascending

  // Per held bin, the sums over blocks of X_i conj(X_j) as an M x M column-major matrix of which
  // only the upper triangle (i <= j, at [j*M + i]) is kept: the lower one is its conjugate.
  std::vector<std::complex<double>> sums;
  uint64_t merged_blocks = 0, merged_spare = 0;  // from merges and loads

  // The run of frames pushed since creation or loading: its blocks, and the last block-1 frames
  // (all channels, frame f at row f % block), which the next block may still need.
  uint64_t pushed = 0, run_blocks = 0;
  std::vector<float> tail;

  // One block's transform for every microphone, and the spectra of up to chunk blocks at a time,
  // per held bin an M x chunk column-major matrix, summed into `sums` when the chunk is full. The
  // products are formed in double: CLEAN-SC reads sources 90 dB below the strongest from the
  // matrix, beyond single precision.
  zelbeam_detail::Buffer<float> window, fft_in, fft_out;
  double window_energy = 0;
  fftwf_plan plan = nullptr;
  int chunk = 0, in_chunk = 0;
  std::vector<std::complex<double>> spectra, product;
};

namespace zelbeam_detail {

// Blocks summed: those of the run pushed and those merged or loaded.
uint64_t csm_blocks(const zelbeam_csm *csm);
// acoular's K over everything summed: blocks plus the frames past each part's last block, in hops.
double csm_average(const zelbeam_csm *csm);
// The averaged, scaled Hermitian CSM of FFT bin `bin` over the active microphones, as acoular's
// C[k]: out[i*M + j] = C_ij = 2/(N W K) sum_b X_i conj(X_j), M = csm->mics, out holding M*M
// values. Returns ZELBEAM_OK, ECSMSETTINGS when the bin is not held, ESHORT when no block is.
int csm_of_bin(const zelbeam_csm *csm, int bin, std::complex<double> *out);
// An empty CSM of the beamformer's settings for the bins of one band; null with *code ENOMEM.
zelbeam_csm *csm_for_band(const zelbeam *beam, const Bins &bins, int *code);
// Adds one block whose frame n is at row(n), the active microphones' values only, in order. Call
// csm_flush after the last one.
void csm_add_block(zelbeam_csm *csm, const std::function<const float *(int)> &row);
void csm_flush(zelbeam_csm *csm);
// Where bin `bin` sits among the held bins, or -1.
int csm_bin_index(const zelbeam_csm *csm, int bin);
// Whether a CSM was made with the beamformer's rate, block, overlap, channels and microphones.
bool csm_fits(const zelbeam *beam, const zelbeam_csm *csm);
// BLAS runs on one thread unless OPENBLAS_NUM_THREADS says otherwise, so that a map never takes
// the cores a live capture or camera needs. Called before the library's first BLAS call.
void settle_blas_threads();

// One bin of a map, as every method takes it: the bin, its averaged CSM (csm_of_bin's layout)
// and the steering vectors of every grid point at its frequency, point after point, `mics`
// values each (v_m of acoular's table; the steering's factor s_g is beam->scale[g]).
struct BinView {
  int bin = 0;
  const std::complex<double> *csm = nullptr;
  const std::complex<float> *steer = nullptr;
};

// Room the per-bin steps reuse from bin to bin.
struct BinScratch {
  std::vector<std::complex<float>> matrix, product;
};

// The beamformer's output of one bin at every grid point into power[beam->points]: s_g v^H C v,
// with the diagonal left out, the factor M/(M-1) and negative values set to 0 when the
// beamformer removes the diagonal. The band's map is the sum over its bins. This is the
// conventional method; the beamformer's method is chosen where the bins are summed.
void conventional_power(const zelbeam *beam, const BinView &view, BinScratch *scratch,
                        double *power);
// Whether a live map over `window` blocks, `added` of them new since the previous map, costs less
// through the window's CSM than through per-block powers.
bool csm_is_cheaper(const zelbeam *beam, uint64_t added, uint64_t window);
// The map of one band from a CSM that fits the beamformer and holds the band's bins and at least
// one block. Returns ZELBEAM_OK or ENOMEM.
int map_from_csm(zelbeam *beam, const zelbeam_csm *csm, const Bins &bins, double *map_db,
                 zelbeam_peak_t *peak);

}  // namespace zelbeam_detail

#endif
