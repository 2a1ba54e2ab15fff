// Maps of the high-resolution methods from a whole signal and from the live window: the band's
// cross-spectral matrices are summed from the blocks' spectra, then handed to the method.
#include <algorithm>

#include "engine.h"

namespace zelbeam_detail {
namespace {

// Sums for the band's matrices over no block yet.
int start_matrices(zelbeam *beam, const Bins &bins) {
  // Each bin gets an M*M matrix, laid out as [bin][row][column]. They are zeroed here because
  // add_chunk only adds to them.
  const size_t cells = static_cast<size_t>(beam->mics) * beam->mics;
  try {
    beam->method_matrices.assign(static_cast<size_t>(bins.count()) * cells, Complex());
  } catch (const std::bad_alloc &) {
    return ZELBEAM_ENOMEM;
  }
  BandSums &sums = beam->method_spectra;
  // The spectra buffers are kept while the band is unchanged, and allocated again for a new band
  // or when they are empty.
  if (!(sums.bins == bins) || sums.xr.size() == 0) {
    if (!sums.allocate(bins, beam->mics, beam->padded)) return ZELBEAM_ENOMEM;
  }
  return ZELBEAM_OK;
}

// Adds x xᴴ of the chunk's first `count` blocks to every bin's matrix.
void add_chunk(zelbeam *beam, int count) {
  const size_t mics = static_cast<size_t>(beam->mics);
  const BandSums &sums = beam->method_spectra;
  const int nb = sums.bins.count();
  for (int k = 0; k < nb; ++k) {
    Complex *c = beam->method_matrices.data() + static_cast<size_t>(k) * mics * mics;
    for (int b = 0; b < count; ++b) {
      // Spectra sit as [bin][block of chunk][mic], so block b of bin k starts at (k*chunk_blocks +
      // b)*mics.
      const size_t row = (static_cast<size_t>(k) * chunk_blocks + b) * mics;
      const float *xr = sums.xr.data() + row;
      const float *xi = sums.xi.data() + row;
      for (size_t i = 0; i < mics; ++i) {
        const Complex xi_i(xr[i], xi[i]);
        Complex *out = c + i * mics;
        // Element (i, j) gains x_i conj(x_j), so each matrix sums x xᴴ over the blocks and stays
        // Hermitian.
        for (size_t j = 0; j < mics; ++j) out[j] += xi_i * Complex(xr[j], -xi[j]);
      }
    }
  }
}

// The method's map from the summed matrices, each scaled by 2/(N W K).
int finish_method_map(zelbeam *beam, const Bins &bins, double average, double *map_db,
                      zelbeam_peak_t *peak) {
  const size_t cells = static_cast<size_t>(beam->mics) * beam->mics;
  // The matrices hold plain sums over the blocks, so dividing by average here turns them into a
  // mean.
  const double scale = 2.0 / (beam->block * beam->window_energy * average);
  const auto csm_of_bin = [&](int bin, Complex *out) {
    // Only bins from bins.first to bins.last are asked for, which keeps the offset inside the
    // matrices.
    const Complex *sum = beam->method_matrices.data() + (bin - bins.first) * cells;
    for (size_t c = 0; c < cells; ++c) out[c] = sum[c] * scale;
    return static_cast<int>(ZELBEAM_OK);
  };
  const int code =
      method_band_power(beam, bins.first, bins.last, csm_of_bin, beam->map_power.data());
  // When the method fails, the map and peak are left untouched and its code is passed up.
  if (code == ZELBEAM_OK) levels_and_peak(beam, beam->map_power.data(), map_db, peak);
  return code;
}

}  // namespace

int method_map_signal(zelbeam *beam, const float *samples, size_t frames, const Bins &bins,
                      double *map_db, zelbeam_peak_t *peak) {
  if (const int code = start_matrices(beam, bins); code != ZELBEAM_OK) return code;
  const size_t channels = static_cast<size_t>(beam->channels);
  // For example, 4096 frames, blocks of 1024 and a hop of 512 give 3072/512 + 1 = 7 blocks.
  const size_t blocks = (frames - beam->block) / beam->hop + 1;
  for (size_t c0 = 0; c0 < blocks; c0 += chunk_blocks) {
    const int count = static_cast<int>(std::min<size_t>(chunk_blocks, blocks - c0));
    // A chunk's blocks fill spectra slots 0..count-1, so add_chunk must take them in before the
    // next chunk reuses those slots.
    for (int b = 0; b < count; ++b) {
      // Samples are interleaved frame by frame, and the active list picks each microphone's
      // channel.
      const float *start = samples + (c0 + b) * beam->hop * channels;
      transform_block(
          beam, [&](int n) { return start + static_cast<size_t>(n) * channels; },
          beam->active.data(), b, &beam->method_spectra, nullptr);
    }
    add_chunk(beam, count);
  }
  const double v = beam->overlap_factor;
  // With an overlap factor of 2 and the example above, 2*4096/1024 - 2 + 1 = 7, the same as the
  // block count.
  const double average = v * static_cast<double>(frames) / beam->block - v + 1;
  return finish_method_map(beam, bins, average, map_db, peak);
}

int method_live_map(zelbeam *beam, uint64_t first, uint64_t end, const Bins &bins, double *map_db,
                    zelbeam_peak_t *peak) {
  if (const int code = start_matrices(beam, bins); code != ZELBEAM_OK) return code;
  const size_t mics = static_cast<size_t>(beam->mics);
  for (uint64_t c0 = first; c0 < end; c0 += chunk_blocks) {
    const int count = static_cast<int>(std::min<uint64_t>(chunk_blocks, end - c0));
    for (int b = 0; b < count; ++b) {
      // Frame positions count the whole stream and wrap round the ring. The ring holds only active
      // microphones, so no active list is passed.
      const uint64_t start = (c0 + b) * beam->hop;
      const auto row = [&](int n) {
        return beam->ring.data() + ((start + n) % beam->ring_frames) * mics;
      };
      transform_block(beam, row, nullptr, b, &beam->method_spectra, nullptr);
    }
    add_chunk(beam, count);
  }
  // Here the divisor is the exact number of blocks in [first, end).
  return finish_method_map(beam, bins, static_cast<double>(end - first), map_db, peak);
}

}  // namespace zelbeam_detail
