// The map from a cross-spectral matrix. Per bin, the quadratic forms v^H C v of every grid point
// are one triangular matrix product T = U V (U the strict upper triangle of C, V the points'
// steering vectors as columns), half the work of a full product since C is Hermitian:
// v^H C v = sum_m C_mm |v_m|^2 + 2 Re sum_m conj(v_m) T_m. The product runs in single precision
// (BLAS ctrmm); the sums over microphones and bins run in double.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "csm.h"

using namespace zelbeam_detail;

namespace {

using cfloat = std::complex<float>;

// Steering vectors of the band's first bin, [point][mic], and their turn from one bin to the
// next, in the same layout.
struct Steering {
  std::vector<cfloat> v, turn;
};

void steer_points(const zelbeam *beam, int first_bin, Steering *s) {
  const size_t mics = static_cast<size_t>(beam->mics), padded = beam->padded;
  const size_t points = beam->points;
  std::vector<float> re(mics * padded), im(mics * padded);
  const double width = 1.0 / (beam->block * (1.0 / beam->rate));
  const double wavenumber = 2 * std::numbers::pi * (first_bin * width) / beam->sound;
  beam->kernels->steer(beam->distance.data(), beam->amp.data(), wavenumber, mics * padded,
                       re.data(), im.data());
  s->v.resize(points * mics);
  s->turn.resize(points * mics);
  for (size_t m = 0; m < mics; ++m) {
    for (size_t g = 0; g < points; ++g) {
      s->v[g * mics + m] = {re[m * padded + g], im[m * padded + g]};
      s->turn[g * mics + m] = {beam->turn_r[m * padded + g], beam->turn_i[m * padded + g]};
    }
  }
}

// v <- v * turn elementwise: exp(-i k_{n+1} r) = exp(-i k_n r) exp(-i dk r). Written on floats
// so that it vectorizes without the checks complex multiplication makes for infinities.
void turn_to_next_bin(Steering *s) {
  auto *v = reinterpret_cast<float *>(s->v.data());
  const auto *t = reinterpret_cast<const float *>(s->turn.data());
  const size_t n = s->v.size();
  for (size_t i = 0; i < n; ++i) {
    const float a = v[2 * i], b = v[2 * i + 1], c = t[2 * i], d = t[2 * i + 1];
    v[2 * i] = a * c - b * d;
    v[2 * i + 1] = a * d + b * c;
  }
}

// The band's map: the per-bin powers of the chosen method summed, then levels and the peak.
int band_map(zelbeam *beam, const zelbeam_csm *csm, const Bins &bins, double *map_db,
             zelbeam_peak_t *peak) {
  if (beam->method.method != ZELBEAM_METHOD_CONVENTIONAL) {
    std::vector<double> total(beam->points);
    const auto bin_matrix = [csm](int bin, std::complex<double> *out) {
      return csm_of_bin(csm, bin, out);
    };
    const int code = method_band_power(beam, bins.first, bins.last, bin_matrix, total.data());
    if (code == ZELBEAM_OK) write_levels(beam, total.data(), map_db, peak);
    return code;
  }
  const size_t mics = static_cast<size_t>(beam->mics);
  Steering steering;
  steer_points(beam, bins.first, &steering);
  std::vector<std::complex<double>> matrix(mics * mics);
  std::vector<double> power(beam->points), total(beam->points, 0.0);
  BinScratch scratch;
  for (int bin = bins.first; bin <= bins.last; ++bin) {
    const int code = csm_of_bin(csm, bin, matrix.data());
    if (code != ZELBEAM_OK) return code;
    conventional_power(beam, BinView{bin, matrix.data(), steering.v.data()}, &scratch,
                       power.data());
    for (size_t g = 0; g < beam->points; ++g) total[g] += power[g];
    if (bin < bins.last) turn_to_next_bin(&steering);
  }
  write_levels(beam, total.data(), map_db, peak);
  return ZELBEAM_OK;
}

}  // namespace

namespace zelbeam_detail {

void settle_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) openblas_set_num_threads(1);
  });
}

// Decided by counting complex multiply-adds per bin and grid point. Per-block powers cost the
// microphone count M for every block added: once a band's live sums exist, each block is formed
// once and later subtracted, so a stream of maps that adds A blocks each costs A * M, and a
// rebuild is paid once. A map through the CSM costs M^2/2 (the Hermitian product) plus the
// window's W blocks' outer products, M^2/2 each, spread over the points. So the CSM wins when
// A * M > M^2/2 + W * M^2/(2 * points): for live maps that each add more blocks than about half
// the microphones, as a caller mapping a long window every few seconds does; the camera's 25 maps
// a second add three or four blocks each and keep the per-block form.
bool csm_is_cheaper(const zelbeam *beam, uint64_t added, uint64_t window) {
  const double m = beam->mics, points = static_cast<double>(beam->points);
  return static_cast<double>(added) * m >
         m * m / 2 + static_cast<double>(window) * m * m / 2 / points;
}

bool csm_fits(const zelbeam *beam, const zelbeam_csm *csm) {
  return csm->rate == beam->rate && csm->block == beam->block && csm->hop == beam->hop &&
         csm->channels == beam->channels && csm->active == beam->active;
}

void conventional_power(const zelbeam *beam, const BinView &view, BinScratch *scratch,
                        double *power) {
  const int mics = beam->mics;
  const size_t m = static_cast<size_t>(mics), points = beam->points;
  // U: the strict upper triangle of C in single precision, column-major.
  scratch->matrix.assign(m * m, cfloat{});
  for (size_t j = 0; j < m; ++j) {
    for (size_t i = 0; i < j; ++i) {
      const std::complex<double> c = view.csm[i * m + j];
      scratch->matrix[j * m + i] = {static_cast<float>(c.real()), static_cast<float>(c.imag())};
    }
  }
  scratch->product.assign(view.steer, view.steer + points * m);
  const cfloat one{1.0f, 0.0f};
  cblas_ctrmm(CblasColMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasNonUnit, mics,
              static_cast<int>(points), &one, scratch->matrix.data(), mics, scratch->product.data(),
              mics);
  const bool removal = beam->diagonal_removal;
  const double factor = removal ? double(mics) / (mics - 1) : 1.0;
  for (size_t g = 0; g < points; ++g) {
    const cfloat *v = view.steer + g * m;
    const cfloat *t = scratch->product.data() + g * m;
    double off = 0, diagonal = 0;
    for (size_t i = 0; i < m; ++i) {
      off += double(v[i].real()) * t[i].real() + double(v[i].imag()) * t[i].imag();
    }
    if (!removal) {
      for (size_t i = 0; i < m; ++i) diagonal += view.csm[i * m + i].real() * std::norm(v[i]);
    }
    const double b = (2 * off + diagonal) * factor * beam->scale[g];
    power[g] = removal ? std::max(b, 0.0) : b;
  }
}

// The map of one band from a CSM whose settings were checked, with no bin missing.
int map_from_csm(zelbeam *beam, const zelbeam_csm *csm, const Bins &bins, double *map_db,
                 zelbeam_peak_t *peak) {
  settle_blas_threads();
  try {
    return band_map(beam, csm, bins, map_db, peak);
  } catch (const std::bad_alloc &) {
    return ZELBEAM_ENOMEM;
  }
}

}  // namespace zelbeam_detail

extern "C" {

void zelbeam_map_csm(zelbeam_t *beam, const zelbeam_csm_t *csm, double freq, int band,
                     double *map_db, zelbeam_peak_t *peak, zelbeam_error *err) {
  if (beam == nullptr || csm == nullptr || map_db == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  Bins bins;
  int code = band_bins(beam, freq, band, &bins);
  if (code == ZELBEAM_OK && !csm_fits(beam, csm)) code = ZELBEAM_ECSMSETTINGS;
  for (int k = bins.first; code == ZELBEAM_OK && k <= bins.last; ++k) {
    if (csm_bin_index(csm, k) < 0) code = ZELBEAM_ECSMSETTINGS;
  }
  if (code == ZELBEAM_OK && csm_blocks(csm) == 0) code = ZELBEAM_ESHORT;
  // Written only on success: a failing call leaves its outputs alone.
  if (code == ZELBEAM_OK) {
    std::vector<double> levels;
    zelbeam_peak_t found{};
    try {
      levels.resize(beam->points);
    } catch (const std::bad_alloc &) {
      code = ZELBEAM_ENOMEM;
    }
    if (code == ZELBEAM_OK) code = map_from_csm(beam, csm, bins, levels.data(), &found);
    if (code == ZELBEAM_OK) {
      std::copy(levels.begin(), levels.end(), map_db);
      if (peak != nullptr) *peak = found;
    }
  }
  zelbeam_report(err, code);
}

}  // extern "C"
