// The cross-spectral matrix: blocks summed from frames pushed in any pieces, merged, saved and
// loaded. Each block's spectra go into a chunk; a full chunk becomes, per bin, one Hermitian rank-k
// update in double precision (BLAS zherk), which is added to the sums, so that rounding does not
// grow with the length of the recording.
#include "csm.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "engine.h"

using namespace zelbeam_detail;

namespace {

// Spectra held per chunk at most, in bytes: the rank-k updates are efficient from a few dozen
// blocks on, and a band of thousands of bins must not take hundreds of megabytes.
constexpr size_t chunk_bytes = size_t{8} << 20;
// Cap on blocks per chunk. set_up clamps the byte-derived count to between 1 and this, so a chunk
// holds at least one block even when one block's spectra exceed chunk_bytes.
constexpr int most_chunk_blocks = 128;

using CsmPtr = std::unique_ptr<zelbeam_csm, decltype(&zelbeam_csm_free)>;

// The union of the bands' bins, ascending, or EFREQ/EBAND.
int union_of_bins(const zelbeam *beam, const double *freqs, const int *bands, int count,
                  std::vector<int> *out) {
  // An empty request is refused before any lookup, so a CSM never holds zero bins.
  if (count < 1) return ZELBEAM_EBAND;
  for (int i = 0; i < count; ++i) {
    Bins bins;
    // The first band that fails ends the union with its code. Bins already pushed stay in out, and
    // the caller then discards the whole CSM.
    const int code = band_bins(beam, freqs[i], bands[i], &bins);
    if (code != ZELBEAM_OK) return code;
    for (int k = bins.first; k <= bins.last; ++k) out->push_back(k);
  }
  // Overlapping bands give each bin once, in order: bins 10..14 and 12..20 become 10..20.
  // csm_bin_index's binary search and same_settings' comparison rely on this order.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return ZELBEAM_OK;
}

void take_settings(const zelbeam *beam, zelbeam_csm *csm) {
  csm->rate = beam->rate;
  csm->block = beam->block;
  // Turns the beamformer's overlap factor back into percent: factor 1 gives 0, 2 gives 50 and 4
  // gives 75, the three values read_settings accepts.
  csm->overlap = 100 - 100 / beam->overlap_factor;
  csm->channels = beam->channels;
  csm->mics = beam->mics;
  csm->active = beam->active;
}

// Plans the transform and sizes every buffer for settings and bins already in place.
int set_up(zelbeam_csm *csm) {
  const int n_fft = csm->block, mics = csm->mics;
  const size_t half = static_cast<size_t>(n_fft) / 2 + 1;
  const size_t nb = csm->bins.size();
  const size_t per_block = nb * mics * sizeof(std::complex<double>);
  // Blocks per chunk are 8 MiB over one block's spectra, kept within 1 to 128. With 64 microphones
  // and 1000 bins a block takes 1,024,000 bytes, so a chunk holds 8 blocks; with 100 bins it holds
  // 81.
  csm->chunk = static_cast<int>(std::clamp<size_t>(chunk_bytes / per_block, 1, most_chunk_blocks));
  // Frames between block starts: block 1024 at 75 percent overlap gives 256.
  csm->hop = n_fft * (100 - csm->overlap) / 100;
  if (!csm->window.allocate(n_fft) || !csm->fft_in.allocate(static_cast<size_t>(mics) * n_fft) ||
      !csm->fft_out.allocate(2 * half * mics)) {
    return ZELBEAM_ENOMEM;
  }
  // The window's energy, the sum of w^2, enters the scale 2/(N W K) in csm_of_bin.
  csm->window_energy = hann_window(n_fft, csm->window.data());
  // Pushes add into these zeroed sums. decode overwrites only the upper triangles, so the lower
  // ones stay zero.
  csm->sums.assign(nb * mics * mics, {});
  csm->tail.assign(static_cast<size_t>(n_fft) * csm->channels, 0.0f);
  csm->spectra.assign(nb * mics * csm->chunk, {});
  csm->product.assign(static_cast<size_t>(mics) * mics, {});
  int size = n_fft;
  // FFTW's planner is not thread-safe, so plan creation shares one lock with every other plan made
  // or destroyed in the library.
  std::lock_guard<std::mutex> hold(planner_lock());
  // Transforms all microphones in one call. Microphone m's input starts at m*n_fft and its output
  // at m*half complex values, the layout add_block reads.
  csm->plan = fftwf_plan_many_dft_r2c(1, &size, mics, csm->fft_in.data(), nullptr, 1, n_fft,
                                      reinterpret_cast<fftwf_complex *>(csm->fft_out.data()),
                                      nullptr, 1, static_cast<int>(half), FFTW_ESTIMATE);
  // A plan FFTW could not make is reported as ENOMEM.
  return csm->plan != nullptr ? ZELBEAM_OK : ZELBEAM_ENOMEM;
}

// Adds the chunk's blocks to the sums: per bin C += X X^H over the chunk's columns.
void flush_chunk(zelbeam_csm *csm) {
  // With no pending block there is nothing to add. Push flushes after every call, so this keeps
  // repeated flushes free.
  if (csm->in_chunk == 0) return;
  const int mics = csm->mics;
  const size_t cells = static_cast<size_t>(mics) * mics;
  const std::complex<double> *product = csm->product.data();
  for (size_t k = 0; k < csm->bins.size(); ++k) {
    const std::complex<double> *x = csm->spectra.data() + k * mics * csm->chunk;
    // With beta 0, zherk overwrites the upper triangle of product with X X^H over the first
    // in_chunk columns, in double; the lower triangle is not written.
    cblas_zherk(CblasColMajor, CblasUpper, CblasNoTrans, mics, csm->in_chunk, 1.0, x, mics, 0.0,
                csm->product.data(), mics);
    std::complex<double> *sum = csm->sums.data() + k * cells;
    // Only the upper triangle is accumulated, matching what zherk wrote and what encode and
    // csm_of_bin read.
    for (int j = 0; j < mics; ++j) {
      for (int i = 0; i <= j; ++i) {
        const size_t at = static_cast<size_t>(j) * mics + i;
        sum[at] += product[at];
      }
    }
  }
  csm->in_chunk = 0;
}

// Transforms one block, channel m of frame n at row(n)[cols[m]] (or [m] without cols), and files
// the held bins' spectra as the chunk's next column.
template <class Row>
void add_block(zelbeam_csm *csm, Row row, const int *cols) {
  const int n_fft = csm->block, mics = csm->mics;
  // Windows the block into fft_in, one row of n_fft samples per microphone, taking frames through
  // row and cols as described above.
  load_block(csm->window.data(), n_fft, mics, row, cols, csm->fft_in.data());
  fftwf_execute(csm->plan);
  const size_t half = static_cast<size_t>(n_fft) / 2 + 1;
  const float *out = csm->fft_out.data();
  for (size_t k = 0; k < csm->bins.size(); ++k) {
    // Bin k's matrix starts at k*mics*chunk, and column in_chunk starts in_chunk*mics further on.
    std::complex<double> *column =
        csm->spectra.data() + (k * csm->chunk + csm->in_chunk) * static_cast<size_t>(mics);
    const size_t bin = static_cast<size_t>(csm->bins[k]);
    for (int m = 0; m < mics; ++m) {
      // fft_out interleaves real and imaginary parts. With half 513, microphone 2 and bin 40, the
      // real part sits at 2*(1026 + 40) = 2132.
      const size_t at = 2 * (m * half + bin);
      column[m] = {out[at], out[at + 1]};
    }
  }
  // A full chunk is summed at once, so in_chunk stays below chunk before the next column is
  // written.
  if (++csm->in_chunk == csm->chunk) flush_chunk(csm);
}

bool same_settings(const zelbeam_csm &a, const zelbeam_csm &b) {
  // Mics and hop are not compared: equal active lists give equal mics, and equal block and overlap
  // give equal hop. Matching bins and mics give sums of equal size, which merge adds element by
  // element.
  return a.rate == b.rate && a.block == b.block && a.overlap == b.overlap &&
         a.channels == b.channels && a.active == b.active && a.bins == b.bins;
}

// Frames pushed past the end of the run's last block: they count towards K as a fraction of a
// hop, as acoular's K = V*T/N - V + 1 does for a tail shorter than a hop.
uint64_t run_spare(const zelbeam_csm *csm) {
  // Without a run block there is no last block end, and returning 0 keeps the subtraction from
  // wrapping. With block 1024, hop 512 and 3000 frames pushed, four blocks end at 2560, leaving
  // 440 spare frames.
  if (csm->run_blocks == 0) return 0;
  return csm->pushed - ((csm->run_blocks - 1) * csm->hop + csm->block);
}

// ---- The file ---------------------------------------------------------------------------------

constexpr char magic[8] = {'Z', 'E', 'L', 'C', 'S', 'M', '1', '\n'};

// Little-endian fields, written and read byte by byte so the layout is the same on any host.
void put_u64(std::vector<unsigned char> *out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out->push_back(static_cast<unsigned char>(v >> (8 * b)));
}
void put_i32(std::vector<unsigned char> *out, int v) {
  // The cast to unsigned keeps a negative int's two's-complement bits and makes the shifts well
  // defined.
  const auto u = static_cast<uint32_t>(v);
  for (int b = 0; b < 4; ++b) out->push_back(static_cast<unsigned char>(u >> (8 * b)));
}
void put_f64(std::vector<unsigned char> *out, double v) {
  uint64_t u = 0;
  std::memcpy(&u, &v, sizeof u);
  put_u64(out, u);
}

// Reads fields from the front of a byte range; once short, every later read fails too.
class Reader {
 public:
  Reader(const unsigned char *data, size_t size) : at_(data), left_(size) {}
  bool u64(uint64_t *v) {
    // take moves past the field first, so the field's bytes are read at negative offsets from the
    // new position.
    if (!take(8)) return false;
    *v = 0;
    for (int b = 0; b < 8; ++b) *v |= static_cast<uint64_t>(at_[b - 8]) << (8 * b);
    return true;
  }
  bool i32(int *v) {
    if (!take(4)) return false;
    uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= static_cast<uint32_t>(at_[b - 4]) << (8 * b);
    *v = static_cast<int>(u);
    return true;
  }
  bool f64(double *v) {
    uint64_t u = 0;
    if (!u64(&u)) return false;
    std::memcpy(v, &u, sizeof *v);
    return true;
  }
  bool bytes(void *to, size_t n) {
    if (!take(n)) return false;
    std::memcpy(to, at_ - n, n);
    return true;
  }
  size_t left() const { return left_; }

 private:
  bool take(size_t n) {
    // A short read empties the reader, so later reads of any positive size also fail and a run of
    // reads can be checked once.
    if (left_ < n) {
      left_ = 0;
      return false;
    }
    at_ += n;
    left_ -= n;
    return true;
  }
  const unsigned char *at_;
  size_t left_;
};

// Layout: magic, rate, block, overlap, channels, mics, bin count, the active channels, the bins,
// block count and spare frames. Then, per bin, the upper triangle follows column by column, real
// part before imaginary. Four microphones give 10 cells, or 160 bytes per bin.
std::vector<unsigned char> encode(const zelbeam_csm *csm) {
  std::vector<unsigned char> out(magic, magic + sizeof magic);
  put_f64(&out, csm->rate);
  for (int v :
       {csm->block, csm->overlap, csm->channels, csm->mics, static_cast<int>(csm->bins.size())}) {
    put_i32(&out, v);
  }
  for (int c : csm->active) put_i32(&out, c);
  for (int k : csm->bins) put_i32(&out, k);
  put_u64(&out, csm_blocks(csm));
  // Stores the spare frames of merges and of the run together, so a loaded copy averages over the
  // same K as csm_average gives here.
  put_u64(&out, csm->merged_spare + run_spare(csm));
  const int mics = csm->mics;
  for (size_t k = 0; k < csm->bins.size(); ++k) {
    const std::complex<double> *sum = csm->sums.data() + k * mics * mics;
    for (int j = 0; j < mics; ++j) {
      for (int i = 0; i <= j; ++i) {
        put_f64(&out, sum[static_cast<size_t>(j) * mics + i].real());
        put_f64(&out, sum[static_cast<size_t>(j) * mics + i].imag());
      }
    }
  }
  return out;
}

// True when the values rise strictly, so duplicates fail, and all lie in [lo, hi]; an empty list
// passes.
bool ascending_within(const std::vector<int> &values, int lo, int hi) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < lo || values[i] > hi || (i > 0 && values[i] <= values[i - 1])) return false;
  }
  return true;
}

// The header's settings, checked as zelbeam_create checks them.
bool read_settings(Reader *in, zelbeam_csm *csm, int *bin_count) {
  char head[sizeof magic];
  if (!in->bytes(head, sizeof head) || std::memcmp(head, magic, sizeof magic) != 0) return false;
  // Fields are read in the order encode writes them.
  if (!in->f64(&csm->rate) || !in->i32(&csm->block) || !in->i32(&csm->overlap) ||
      !in->i32(&csm->channels) || !in->i32(&csm->mics) || !in->i32(bin_count)) {
    return false;
  }
  const int n = csm->block;
  // These limits bound every size taken from the header before anything is allocated from it. The
  // block is a power of two from 128 to 8192 (1024 & 1023 is 0), and the overlap is 0, 50 or 75.
  // There are at least two microphones, at most 65536 channels and 1 to n/2+1 bins.
  return std::isfinite(csm->rate) && csm->rate > 0 && n >= 128 && n <= 8192 && (n & (n - 1)) == 0 &&
         (csm->overlap == 0 || csm->overlap == 50 || csm->overlap == 75) && csm->mics >= 2 &&
         csm->channels >= csm->mics && csm->channels <= 65536 && *bin_count >= 1 &&
         *bin_count <= n / 2 + 1;
}

int decode(Reader *in, zelbeam_csm *csm) {
  int bin_count = 0;
  if (!read_settings(in, csm, &bin_count)) return ZELBEAM_ECSMFILE;
  csm->active.resize(csm->mics);
  csm->bins.resize(bin_count);
  for (int &c : csm->active) {
    if (!in->i32(&c)) return ZELBEAM_ECSMFILE;
  }
  for (int &k : csm->bins) {
    if (!in->i32(&k)) return ZELBEAM_ECSMFILE;
  }
  // Channels must be strictly ascending indices below the channel count, and bins strictly
  // ascending up to block/2, as csm_bin_index and same_settings need.
  if (!ascending_within(csm->active, 0, csm->channels - 1) ||
      !ascending_within(csm->bins, 0, csm->block / 2)) {
    return ZELBEAM_ECSMFILE;
  }
  const size_t mics = static_cast<size_t>(csm->mics);
  // Each triangle has M(M+1)/2 cells of two doubles, so 3 bins of 4 microphones give 60 doubles,
  // or 480 bytes.
  const size_t values = csm->bins.size() * mics * (mics + 1);  // doubles of the triangles
  // The remaining length must match exactly, so a shorter or longer file is refused and the
  // unchecked reads below cannot run short.
  if (!in->u64(&csm->merged_blocks) || !in->u64(&csm->merged_spare) ||
      in->left() != values * sizeof(double)) {
    return ZELBEAM_ECSMFILE;
  }
  // Rebuilds hop, plan and buffers from the loaded settings, so a loaded CSM can take pushes and
  // merges like a created one. Its run starts empty, and its blocks count through merged_blocks.
  const int code = set_up(csm);
  if (code != ZELBEAM_OK) return code;
  for (size_t k = 0; k < csm->bins.size(); ++k) {
    std::complex<double> *sum = csm->sums.data() + k * mics * mics;
    for (size_t j = 0; j < mics; ++j) {
      for (size_t i = 0; i <= j; ++i) {
        double re = 0, im = 0;
        in->f64(&re);
        in->f64(&im);
        // A NaN or infinite value refuses the whole file.
        if (!std::isfinite(re) || !std::isfinite(im)) return ZELBEAM_ECSMFILE;
        sum[j * mics + i] = {re, im};
      }
    }
  }
  return ZELBEAM_OK;
}

int read_whole_file(const char *path, std::vector<unsigned char> *out) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) return ZELBEAM_EFILE;
  unsigned char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    out->insert(out->end(), buffer, buffer + got);
  }
  // ferror tells a read error from end of file. An empty file reads as OK and then fails in decode
  // on the magic.
  return std::ferror(file.get()) ? ZELBEAM_EFILE : ZELBEAM_OK;
}

}  // namespace

namespace zelbeam_detail {

uint64_t csm_blocks(const zelbeam_csm *csm) {
  return csm->merged_blocks + csm->run_blocks;
}

// K is the block count plus the spare frames in hops: 4 blocks and 440 spare frames at hop 512
// give 4.859.
double csm_average(const zelbeam_csm *csm) {
  const double spare = static_cast<double>(csm->merged_spare + run_spare(csm));
  return static_cast<double>(csm_blocks(csm)) + spare / csm->hop;
}

zelbeam_csm *csm_for_band(const zelbeam *beam, const Bins &bins, int *code) {
  try {
    CsmPtr csm(new zelbeam_csm, &zelbeam_csm_free);
    for (int k = bins.first; k <= bins.last; ++k) csm->bins.push_back(k);
    take_settings(beam, csm.get());
    *code = set_up(csm.get());
    // On failure the CsmPtr frees the partial CSM, including any plan made.
    return *code == ZELBEAM_OK ? csm.release() : nullptr;
  } catch (const std::bad_alloc &) {
    *code = ZELBEAM_ENOMEM;
    return nullptr;
  }
}

void csm_add_block(zelbeam_csm *csm, const std::function<const float *(int)> &row) {
  // Without cols, row(n) holds only the active microphones' values, in order.
  add_block(csm, row, nullptr);
  // These blocks count as merged, not as part of the run, so run_spare stays 0 for them and K
  // counts them whole.
  ++csm->merged_blocks;
}

void csm_flush(zelbeam_csm *csm) {
  flush_chunk(csm);
}

int csm_bin_index(const zelbeam_csm *csm, int bin) {
  // Binary search, which relies on bins being ascending.
  const auto it = std::lower_bound(csm->bins.begin(), csm->bins.end(), bin);
  if (it == csm->bins.end() || *it != bin) return -1;
  return static_cast<int>(it - csm->bins.begin());
}

int csm_of_bin(const zelbeam_csm *csm, int bin, std::complex<double> *out) {
  const int index = csm_bin_index(csm, bin);
  if (index < 0) return ZELBEAM_ECSMSETTINGS;
  // A CSM with no block cannot be averaged, since K would be 0 in the scale.
  if (csm_blocks(csm) == 0) return ZELBEAM_ESHORT;
  const int mics = csm->mics;
  const double scale = 2.0 / (csm->block * csm->window_energy * csm_average(csm));
  const std::complex<double> *sum = csm->sums.data() + static_cast<size_t>(index) * mics * mics;
  for (int j = 0; j < mics; ++j) {
    for (int i = 0; i <= j; ++i) {
      // sums holds sum X_i conj(X_j) at [j*M + i]. It goes to out[i*M + j], and its conjugate goes
      // to the mirrored cell; on the diagonal both writes hit one cell and the second wins.
      const std::complex<double> c = sum[static_cast<size_t>(j) * mics + i] * scale;
      out[static_cast<size_t>(i) * mics + j] = c;
      out[static_cast<size_t>(j) * mics + i] = std::conj(c);
    }
  }
  return ZELBEAM_OK;
}

}  // namespace zelbeam_detail

extern "C" {

zelbeam_csm_t *zelbeam_csm_create(const zelbeam_t *beam, const double *freqs, const int *bands,
                                  int count, zelbeam_error *err) {
  // count is checked in union_of_bins, which returns EBAND below 1.
  if (beam == nullptr || freqs == nullptr || bands == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return nullptr;
  }
  try {
    CsmPtr csm(new zelbeam_csm, &zelbeam_csm_free);
    int code = union_of_bins(beam, freqs, bands, count, &csm->bins);
    if (code == ZELBEAM_OK) {
      take_settings(beam, csm.get());
      code = set_up(csm.get());
    }
    zelbeam_report(err, code);
    return code == ZELBEAM_OK ? csm.release() : nullptr;
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
    return nullptr;
  }
}

void zelbeam_csm_free(zelbeam_csm_t *csm) {
  if (csm == nullptr) return;
  // A CSM whose set_up failed early has no plan, and destroying a plan takes the planner lock.
  if (csm->plan != nullptr) {
    std::lock_guard<std::mutex> hold(planner_lock());
    fftwf_destroy_plan(csm->plan);
  }
  delete csm;
}

void zelbeam_csm_push(zelbeam_csm_t *csm, const float *samples, size_t frames, int channels,
                      zelbeam_error *err) {
  // Null samples are accepted only for an empty push.
  if (csm == nullptr || (samples == nullptr && frames > 0)) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  if (channels != csm->channels) {
    zelbeam_report(err, ZELBEAM_ECHANNELS);
    return;
  }
  const uint64_t base = csm->pushed, end = base + frames;
  const size_t n_fft = static_cast<size_t>(csm->block), width = static_cast<size_t>(channels);
  // A block's frames are in this push or among the last block-1 frames of earlier ones.
  for (uint64_t start = csm->run_blocks * csm->hop; start + n_fft <= end; start += csm->hop) {
    add_block(
        csm,
        [&](int n) {
          const uint64_t f = start + n;
          // The first pending block starts after base - block, so any frame before base is among
          // the last block frames pushed earlier and its tail row still holds it.
          return f >= base ? samples + (f - base) * width : csm->tail.data() + (f % n_fft) * width;
        },
        csm->active.data());
    ++csm->run_blocks;
  }
  // Flushing after each push leaves every block made in sums, where encode, merge and the maps
  // read them.
  flush_chunk(csm);
  // The tail is updated only after the blocks are made. Frames f and f + block share a row, so
  // writing first would overwrite frames the blocks still read.
  for (uint64_t f = end - std::min<uint64_t>(frames, n_fft); f < end; ++f) {
    std::memcpy(csm->tail.data() + (f % n_fft) * width, samples + (f - base) * width,
                width * sizeof(float));
  }
  csm->pushed = end;
  zelbeam_report(err, ZELBEAM_OK);
}

void zelbeam_csm_merge(zelbeam_csm_t *into, const zelbeam_csm_t *from, zelbeam_error *err) {
  if (into == nullptr || from == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  if (!same_settings(*into, *from)) {
    zelbeam_report(err, ZELBEAM_ECSMSETTINGS);
    return;
  }
  // Merging a CSM into itself doubles it, as merging an equal copy would.
  const uint64_t blocks = csm_blocks(from), spare = from->merged_spare + run_spare(from);
  if (into == from) {
    // Here into and from share storage, so doubling gives what adding an equal copy would.
    for (auto &v : into->sums) v *= 2.0;
  } else {
    for (size_t i = 0; i < into->sums.size(); ++i) into->sums[i] += from->sums[i];
  }
  // The counts go to the merged counters, so into's run and its spare stay as they were.
  into->merged_blocks += blocks;
  into->merged_spare += spare;
  zelbeam_report(err, ZELBEAM_OK);
}

size_t zelbeam_csm_blocks(const zelbeam_csm_t *csm, zelbeam_error *err) {
  if (csm == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return 0;
  }
  zelbeam_report(err, ZELBEAM_OK);
  return static_cast<size_t>(csm_blocks(csm));
}

void zelbeam_csm_save(const zelbeam_csm_t *csm, const char *path, zelbeam_error *err) {
  if (csm == nullptr || path == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return;
  }
  try {
    const std::vector<unsigned char> bytes = encode(csm);
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "wb"), std::fclose);
    const bool written =
        file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Closing is checked too, since buffered data may fail to reach the file only at close.
    // release keeps the unique_ptr from closing the file again.
    const bool closed = file && std::fclose(file.release()) == 0;
    zelbeam_report(err, written && closed ? ZELBEAM_OK : ZELBEAM_EFILE);
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
  }
}

zelbeam_csm_t *zelbeam_csm_load(const char *path, zelbeam_error *err) {
  if (path == nullptr) {
    zelbeam_report(err, ZELBEAM_ENULL);
    return nullptr;
  }
  try {
    std::vector<unsigned char> bytes;
    int code = read_whole_file(path, &bytes);
    // The CSM is made before the read result is known; the CsmPtr frees it on any failure.
    CsmPtr csm(new zelbeam_csm, &zelbeam_csm_free);
    if (code == ZELBEAM_OK) {
      Reader in(bytes.data(), bytes.size());
      code = decode(&in, csm.get());
    }
    zelbeam_report(err, code);
    return code == ZELBEAM_OK ? csm.release() : nullptr;
  } catch (const std::bad_alloc &) {
    zelbeam_report(err, ZELBEAM_ENOMEM);
    return nullptr;
  }
}

}  // extern "C"
