/*
 * zelbeam.h - frequency-domain beamforming for microphone arrays.
 *
 * Conventions
 * - Every call reports its outcome through a status, a `zelbeam_error *` given as the LAST
 *   argument. ZELBEAM_OK (0) is success; the failures are the ZELBEAM_E... codes below, named
 *   by zelbeam_err_name and described by zelbeam_strerror. A failing call returns a fixed value
 *   (0 or NULL, as each contract says) and leaves its outputs untouched, so only the status is a
 *   reliable sign of failure. A null status pointer is allowed and simply not written.
 * - Every call refuses a NULL object or a NULL required pointer with ZELBEAM_ENULL.
 * - Objects are opaque. A geometry and a grid are read-only once a beamformer is created from
 *   them; the beamformer keeps its own copy, so they may be freed at once.
 * - Memory: a beamformer allocates everything when it is created (spectra, plans, the frames of
 *   the longest live window); zelbeam_push allocates nothing. zelbeam_live_map allocates only
 *   when its band needs more bins, or the window more blocks, than any map before: the per-block
 *   beam powers of the band it keeps; with an unchanged band and window it allocates nothing,
 *   except for a map it computes through the cross-spectral matrix (see zelbeam_live_map), which
 *   allocates for the length of the call. zelbeam_map_signal allocates for the length of one
 *   call. Maps through the cross-spectral matrix use OpenBLAS on one thread unless the
 *   environment's OPENBLAS_NUM_THREADS says otherwise.
 * - Threads: one beamformer is used by one thread at a time; different beamformers, geometries
 *   and grids may be used from different threads at once. A CLEAN-SC map of a band of four or
 *   more bins starts one thread of its own for half the bins, ended before the call returns.
 * - Samples are float, interleaved: frame after frame, each frame `channels` values in channel
 *   order (for the 64-channel array, the 24-bit value divided by 2^23). `channels` must equal the
 *   geometry's microphone count; channels left out of the geometry are read and ignored.
 * - Maps are double, in dB as acoular's L_p: 10*log10(max(P / 4e-10, 1e-35)), so a point whose
 *   power is zero or negative reads -350 dB. A map has nx*ny values, map[i*ny + j] at
 *   x = x_min + i*increment, y = y_min + j*increment (x slowest).
 * - Cross-spectra, bands and steering follow acoular: symmetric Hann window, one-sided scaling
 *   2/(N*W*K) on every bin, bins f_k = k*fs/N with f_lo <= f_k < f_hi for fractional-octave
 *   bands around the exact centre, the first bin with f_k >= f for a single bin, diagonal
 *   removal with the factor M/(M-1) and negative powers set to 0 per bin before the band sum.
 */
#ifndef ZELBEAM_H
#define ZELBEAM_H

#include <stddef.h>

#if defined(ZELBEAM_BUILDING_LIBRARY)
#define ZELBEAM_API __attribute__((visibility("default")))
#else
#define ZELBEAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------------------------ */

typedef int zelbeam_error;

/* X(name, code, text): every status code with its message, in code order. */
#define ZELBEAM_ERRNO_MAP(X)                                                                \
  X(OK, 0, "All ok")                                                                        \
  X(ENULL, 1, "Null argument")                                                              \
  X(ENOMEM, 2, "Problem allocating memory")                                                 \
  X(EFILE, 3, "Could not read the geometry file")                                           \
  X(EXML, 4, "Malformed geometry XML")                                                      \
  X(EPOSITION, 5, "Microphone position not a finite number")                                \
  X(EDUPLICATE, 6, "Two microphones at the same position")                                  \
  X(EMICS, 7, "Too few microphones (at least 2 must remain)")                               \
  X(ECHANNEL, 8, "Channel index outside the geometry")                                      \
  X(ECHANNELS, 9, "Channel count differs from the geometry's microphone count")             \
  X(EGRID, 10, "Invalid grid: empty, reversed, non-finite or over 1000000 points")          \
  X(EINCREMENT, 11, "Grid increment not a positive finite number")                          \
  X(EBLOCK, 12, "Block size not a power of two from 128 to 8192")                           \
  X(EOVERLAP, 13, "Overlap not 0, 50 or 75 percent")                                        \
  X(ESTEER, 14, "Unknown steering formulation")                                             \
  X(ERATE, 15, "Sampling rate not a positive finite number")                                \
  X(EFREQ, 16, "Frequency outside (0, fs/2)")                                               \
  X(EBAND, 17, "Unknown band, or no FFT bin in the band")                                   \
  X(EWINDOW, 18, "Live window not between one block and 60 s")                              \
  X(ESHORT, 19, "Signal shorter than one block")                                            \
  X(ENODATA, 20, "No block in the live window yet")                                         \
  X(ESOUND, 21, "Speed of sound not a positive finite number")                              \
  X(ECSMSETTINGS, 22, "Cross-spectra made with other settings, or without the band's bins") \
  X(ECSMFILE, 23, "Not a cross-spectra file, or a truncated one")                           \
  X(ENOTFINITE, 24, "Sample not a finite number")                                           \
  X(EPOINT, 25, "Listening point not finite or on a microphone")                            \
  X(EPOINTS, 26, "Listening points not between 1 and 64")                                   \
  X(EMETHOD, 27, "Unknown method")                                                          \
  X(EGAMMA, 28, "Functional exponent gamma not a positive finite number")                   \
  X(EDAMPING, 29, "CLEAN-SC damping not in (0, 1]")                                         \
  X(ECOMPONENTS, 30, "Orthogonal components not between 1 and the microphone count")        \
  X(EITERATIONS, 31, "CLEAN-SC iterations or stop index negative")

enum zelbeam_errno {
#define ZELBEAM_ERRNO_ENUM(name, code, text) ZELBEAM_##name = (code),
  ZELBEAM_ERRNO_MAP(ZELBEAM_ERRNO_ENUM)
#undef ZELBEAM_ERRNO_ENUM
      ZELBEAM_ERRNO_COUNT /* one past the last code */
};

/* The message of a status code; "unknown error" for a number that is not one. Static text. */
ZELBEAM_API const char *zelbeam_strerror(int code);
/* The name of a status code without its prefix ("EGRID"); "unknown" otherwise. Static text. */
ZELBEAM_API const char *zelbeam_err_name(int code);
/* The library's version, "MAJOR.MINOR.PATCH". Static text. */
ZELBEAM_API const char *zelbeam_version(void);

/* ---- Geometry: microphone positions in metres ------------------------------------------ */

typedef struct zelbeam_geometry zelbeam_geometry_t;

/* Reads acoular's microphone XML: every <pos Name=".." x=".." y=".." z=".."/> element, at any
 * depth, in document order; channel i is the i-th pos. The root element's name is ignored,
 * whitespace inside values is stripped. Fails with EFILE, EXML (no pos, a missing or
 * unparsable coordinate), EPOSITION, EDUPLICATE, EMICS, ENOMEM; returns NULL then. */
ZELBEAM_API zelbeam_geometry_t *zelbeam_geometry_read(const char *path, zelbeam_error *err);
/* The same from XML text in memory (`length` bytes, need not be NUL-terminated). */
ZELBEAM_API zelbeam_geometry_t *zelbeam_geometry_parse(const char *text, size_t length,
                                                       zelbeam_error *err);
/* From `count` coordinates in three arrays. Fails with EPOSITION, EDUPLICATE, EMICS. */
ZELBEAM_API zelbeam_geometry_t *zelbeam_geometry_from_arrays(const double *x, const double *y,
                                                             const double *z, int count,
                                                             zelbeam_error *err);
/* Frees a geometry; NULL is allowed. */
ZELBEAM_API void zelbeam_geometry_free(zelbeam_geometry_t *geometry);
/* Microphones in the geometry, left-out ones included (the data's channel count); 0 on failure. */
ZELBEAM_API int zelbeam_geometry_count(const zelbeam_geometry_t *geometry, zelbeam_error *err);
/* Microphones that take part (count minus left-out); 0 on failure. */
ZELBEAM_API int zelbeam_geometry_active(const zelbeam_geometry_t *geometry, zelbeam_error *err);
/* Position of channel `channel` into xyz[3]. Fails with ECHANNEL. */
ZELBEAM_API void zelbeam_geometry_position(const zelbeam_geometry_t *geometry, int channel,
                                           double *xyz, zelbeam_error *err);
/* Leaves out channels (dead microphones): `count` indices, replacing any earlier list; count 0
 * brings every channel back. Fails with ECHANNEL, or EMICS when fewer than 2 would remain;
 * the geometry is unchanged then. */
ZELBEAM_API void zelbeam_geometry_leave_out(zelbeam_geometry_t *geometry, const int *channels,
                                            int count, zelbeam_error *err);
/* Whether channel `channel` is left out: 1 or 0 (0 on failure too). */
ZELBEAM_API int zelbeam_geometry_is_left_out(const zelbeam_geometry_t *geometry, int channel,
                                             zelbeam_error *err);

/* ---- Grid ----------------------------------------------------------------------------------- */

/* A rectangular grid in the plane z, acoular's RectGrid: nx = round((x_max - x_min + inc)/inc)
 * points from x_min to x_max (linspace), likewise ny. */
typedef struct zelbeam_grid {
  double x_min, x_max, y_min, y_max, z, increment;
} zelbeam_grid_t;

/* Checks a grid and gives its shape. Fails with EINCREMENT, EGRID; *nx and *ny untouched then.
 * nx and ny may be NULL. Returns nx*ny, 0 on failure. */
ZELBEAM_API int zelbeam_grid_shape(const zelbeam_grid_t *grid, int *nx, int *ny,
                                   zelbeam_error *err);

/* ---- Limits and names --------------------------------------------------------------------- */

/* What zelbeam_create accepts. Programs, the Python package and pages ask for these rather than
 * repeating them. */
#define ZELBEAM_BLOCK_MIN 128 /* frames; blocks are powers of two in between */
#define ZELBEAM_BLOCK_MAX 8192
#define ZELBEAM_GRID_MAX_POINTS 1000000 /* nx * ny */
#define ZELBEAM_WINDOW_LONGEST 60.0     /* seconds: the longest max_window */
#define ZELBEAM_WINDOW_DEFAULT_MAX 2.0  /* seconds: the default max_window */
/* X(percent): the overlaps of consecutive blocks. */
#define ZELBEAM_OVERLAP_MAP(X) X(0) X(50) X(75)

/* The name of a band (ZELBEAM_BAND_THIRD: "third", OCTAVE: "octave", BIN: "bin"), of a steering
 * formulation ("classic", "inverse", "true level", "true location"); NULL for a code that is none.
 * Static text. */
ZELBEAM_API const char *zelbeam_band_name(int band);
ZELBEAM_API const char *zelbeam_steer_name(int steer);
/* The code of a band or steering name; -1 for a name that is none. A steering name may spell its
 * space as a hyphen ("true-level"), as command lines do. */
ZELBEAM_API int zelbeam_band_code(const char *name);
ZELBEAM_API int zelbeam_steer_code(const char *name);
/* The same for methods (enum zelbeam_method below): "conventional", "cleansc", "orth",
 * "functional"; zelbeam_method_code also takes "orthogonal". */
ZELBEAM_API const char *zelbeam_method_name(int method);
ZELBEAM_API int zelbeam_method_code(const char *name);

/* ---- Settings ------------------------------------------------------------------------------ */

enum zelbeam_steer {
  ZELBEAM_STEER_CLASSIC = 0,
  ZELBEAM_STEER_INVERSE = 1,
  ZELBEAM_STEER_TRUE_LEVEL = 2,
  ZELBEAM_STEER_TRUE_LOCATION = 3
};

/* A band by its fractions of an octave, as acoular's `num`. */
enum zelbeam_band { ZELBEAM_BAND_BIN = 0, ZELBEAM_BAND_OCTAVE = 1, ZELBEAM_BAND_THIRD = 3 };

typedef struct zelbeam_settings {
  double rate;           /* sampling rate in Hz; default 44100 */
  int block;             /* FFT block in frames, power of two 128..8192; default 1024 */
  int overlap;           /* percent: 0, 50 or 75; default 50 */
  int steer;             /* enum zelbeam_steer; default ZELBEAM_STEER_TRUE_LEVEL */
  int diagonal_removal;  /* non-zero: remove the cross-spectral matrix's diagonal; default 1 */
  double speed_of_sound; /* m/s; default 343 */
  double window;         /* live window in seconds; default 0.25 */
  double max_window;     /* longest live window zelbeam_set_window may set; default 2 */
} zelbeam_settings_t;

/* Fills *settings with the defaults above. */
ZELBEAM_API void zelbeam_settings_default(zelbeam_settings_t *settings);

/* ---- Beamformer ------------------------------------------------------------------------------ */

typedef struct zelbeam zelbeam_t;

/* The peak of a map: its grid indices, position and level. The first maximum in map order. */
typedef struct zelbeam_peak {
  int i, j;
  double x, y, z;
  double level_db;
} zelbeam_peak_t;

/* Creates a beamformer for a geometry, a grid and settings (NULL: the defaults). Fails with
 * EGRID, EINCREMENT, EBLOCK, EOVERLAP, ESTEER, ERATE, ESOUND, EWINDOW, ENOMEM; NULL then. EGRID
 * also covers a grid point on a microphone (true level, true location) or at the reference
 * point, the origin (inverse, true level), where the steering would divide by zero. */
ZELBEAM_API zelbeam_t *zelbeam_create(const zelbeam_geometry_t *geometry,
                                      const zelbeam_grid_t *grid,
                                      const zelbeam_settings_t *settings, zelbeam_error *err);
/* Frees a beamformer; NULL is allowed. */
ZELBEAM_API void zelbeam_delete(zelbeam_t *beam);
/* The map's shape: nx*ny, the length of every map buffer. 0 on failure. */
ZELBEAM_API int zelbeam_map_size(const zelbeam_t *beam, int *nx, int *ny, zelbeam_error *err);
/* The FFT bins a band sums: first and last index (inclusive). Fails with EFREQ, EBAND. */
ZELBEAM_API void zelbeam_band_bins(const zelbeam_t *beam, double freq, int band, int *first,
                                   int *last, zelbeam_error *err);

/* A map over a whole signal, as acoular computes it: blocks at every block/overlap step that fit,
 * averaged with acoular's K, through the signal's cross-spectral matrix: it equals the
 * zelbeam_map_csm map of a CSM of the same frames. `samples` holds `frames` frames of `channels`
 * values. map_db (zelbeam_map_size values) and peak (may be NULL) receive the result. Fails with
 * ECHANNELS, ESHORT, EFREQ, EBAND, ENOMEM. Leaves the live window alone. */
ZELBEAM_API void zelbeam_map_signal(zelbeam_t *beam, const float *samples, size_t frames,
                                    int channels, double freq, int band, double *map_db,
                                    zelbeam_peak_t *peak, zelbeam_error *err);

/* Live: pushes frames as they arrive, any number at a time. Every complete block (one every
 * block*(1-overlap) frames) enters the live window; blocks older than the window leave it.
 * Fails with ECHANNELS. */
ZELBEAM_API void zelbeam_push(zelbeam_t *beam, const float *samples, size_t frames, int channels,
                              zelbeam_error *err);
/* Forgets every pushed frame and block (after a gap in the stream, say). */
ZELBEAM_API void zelbeam_reset(zelbeam_t *beam, zelbeam_error *err);
/* Sets the live window in seconds (at least one block, at most the settings' max_window).
 * Fails with EWINDOW. Blocks already held stay as far as the new window reaches. */
ZELBEAM_API void zelbeam_set_window(zelbeam_t *beam, double seconds, zelbeam_error *err);
/* The map over the blocks in the live window, for a band; a band different from the last call's
 * is computed from the blocks held, so the first map after a change covers the whole window
 * too. The live window holds the last floor((T*fs - block)/hop) + 1 complete blocks and the map
 * averages over the blocks it holds (their count, which is acoular's K whenever the blocks tile
 * the window). When more blocks arrived since the previous map than about half the microphones,
 * the map is computed through the window's cross-spectral matrix, which then costs less than
 * the blocks' beam powers; the two agree to single precision. Fails with ENODATA (no block yet),
 * EFREQ, EBAND, ENOMEM. */
ZELBEAM_API void zelbeam_live_map(zelbeam_t *beam, double freq, int band, double *map_db,
                                  zelbeam_peak_t *peak, zelbeam_error *err);
/* The live window's bounds in seconds: one block (block / rate) and the settings' max_window.
 * 0 on failure. */
ZELBEAM_API double zelbeam_shortest_window(const zelbeam_t *beam, zelbeam_error *err);
ZELBEAM_API double zelbeam_longest_window(const zelbeam_t *beam, zelbeam_error *err);
/* Blocks currently in the live window; 0 on failure. */
ZELBEAM_API int zelbeam_live_blocks(const zelbeam_t *beam, zelbeam_error *err);

/* ---- Cross-spectral matrix ------------------------------------------------------------------ */

/* The cross-spectral matrix (CSM) of a set of FFT bins, summed block by block from frames pushed in
 * any pieces: the whole-signal map's expensive part, kept apart so that long recordings are read
 * once and in pieces, bands share their blocks, and partial matrices from different pieces of a
 * recording (or different machines) are merged before one map. It holds the sums of
 * X_i conj(X_j) over blocks for every bin and every pair of active microphones, the block count,
 * and the settings it was made with (rate, block, overlap, the channel count and the active
 * microphones); a map or a merge needs the same settings. Its map averages with acoular's K, taken
 * from the frames pushed: K = V*T/N - V + 1 for one pass over T frames, and the sum of the parts'
 * K for merged matrices, so that merging the pieces of a recording gives the one-pass map. A CSM is
 * used by one thread at a time. */
typedef struct zelbeam_csm zelbeam_csm_t;

/* An empty CSM for the union of the bins of `count` bands (freqs[i], bands[i], as for
 * zelbeam_live_map) under the beamformer's settings. Fails with EFREQ, EBAND (also for count < 1),
 * ENOMEM; NULL then. The beamformer may be deleted afterwards. */
ZELBEAM_API zelbeam_csm_t *zelbeam_csm_create(const zelbeam_t *beam, const double *freqs,
                                              const int *bands, int count, zelbeam_error *err);
/* Frees a CSM; NULL is allowed. */
ZELBEAM_API void zelbeam_csm_free(zelbeam_csm_t *csm);
/* Pushes `frames` frames of `channels` values (the geometry's count); every block completed by
 * them, one every block*(1-overlap) frames, is added. Block b covers the frames pushed
 * b*hop .. b*hop+block-1; a tail shorter than a block adds nothing. Allocates nothing. Fails with
 * ECHANNELS. */
ZELBEAM_API void zelbeam_csm_push(zelbeam_csm_t *csm, const float *samples, size_t frames,
                                  int channels, zelbeam_error *err);
/* Adds the sums and block counts of `from` into `into` (the frames `into` holds towards its next
 * block stay). Fails with ECSMSETTINGS when the settings or the bins differ; `into` is unchanged
 * then. */
ZELBEAM_API void zelbeam_csm_merge(zelbeam_csm_t *into, const zelbeam_csm_t *from,
                                   zelbeam_error *err);
/* Blocks summed so far, merged ones included; 0 on failure. */
ZELBEAM_API size_t zelbeam_csm_blocks(const zelbeam_csm_t *csm, zelbeam_error *err);
/* Writes the CSM to a file (layout below). Fails with EFILE when it cannot be written.
 * Layout, little-endian: the 8 bytes "ZELCSM1\n"; f64 rate; i32 block, overlap (percent),
 * channels, active microphones M, bins B; i32 active channel indices (M, ascending); i32 bin
 * indices (B, ascending); u64 blocks; u64 spare frames (pushed past the last block's end, for K);
 * then per bin the sums' upper triangle, column by column (j = 0..M-1, i = 0..j), each sum of
 * X_i conj(X_j) as f64 real, f64 imaginary. The frames towards a next block are not saved. */
ZELBEAM_API void zelbeam_csm_save(const zelbeam_csm_t *csm, const char *path, zelbeam_error *err);
/* Reads a CSM written by zelbeam_csm_save. Fails with EFILE (cannot open), ECSMFILE (not this
 * layout, inconsistent, truncated or with bytes past its end), ENOMEM; NULL then. Frames pushed
 * to it start a new run of blocks. */
ZELBEAM_API zelbeam_csm_t *zelbeam_csm_load(const char *path, zelbeam_error *err);
/* The map of one band from a CSM, as zelbeam_map_signal computes it over the same blocks, with
 * the beamformer's steering, diagonal removal and grid. Allocates for the length of the call.
 * Fails with ECSMSETTINGS (other rate, block, overlap, channels or active microphones, or a bin of
 * the band not held), ESHORT (no block), EFREQ, EBAND, ENOMEM. */
ZELBEAM_API void zelbeam_map_csm(zelbeam_t *beam, const zelbeam_csm_t *csm, double freq, int band,
                                 double *map_db, zelbeam_peak_t *peak, zelbeam_error *err);

/* ---- Listening: time-domain delay-and-sum toward points -------------------------------------- */

typedef struct zelbeam_listener zelbeam_listener_t;

/* Most points one listener follows. */
#define ZELBEAM_MAX_POINTS 64

/* A time-domain delay-and-sum beamformer toward `count` points (xyz[3*count], metres), as
 * acoular's BeamformerTime: microphone m enters point g's output with the delay r_gm/c, split
 * into whole samples and a linear-interpolation fraction, and the real amplitude of the
 * steering formulation (reference point the origin). Output sample n is the sound emitted at the
 * point at time n/fs. settings->rate, ->steer and ->speed_of_sound are used (NULL: defaults);
 * the other settings are ignored. Left-out microphones take no part. A listener, like a
 * beamformer, is used by one thread at a time: a point moved from another thread than the one
 * pushing needs the caller's lock. The geometry may be freed at once. Fails with EPOINTS (count
 * not 1..64), EPOINT (a coordinate not finite, a point within 1e-9 m of an active microphone, at
 * the origin under inverse or true-level steering, or so far away that a delay passes 65536
 * samples), ERATE, ESTEER, ESOUND, ENOMEM; NULL then. */
ZELBEAM_API zelbeam_listener_t *zelbeam_listener_create(const zelbeam_geometry_t *geometry,
                                                        const double *xyz, int count,
                                                        const zelbeam_settings_t *settings,
                                                        zelbeam_error *err);
/* Frees a listener; NULL is allowed. */
ZELBEAM_API void zelbeam_listener_free(zelbeam_listener_t *listener);
/* Pushes `frames` frames of `channels` values, in pieces of any size, and writes the output
 * frames (one value per point, interleaved in point order) to `out`, at most `capacity` frames;
 * returns the frames written. The first output frame appears once the farthest microphone's
 * delay is covered (acoular's D frames); from then on every frame pushed gives one output frame,
 * so capacity >= frames always suffices. Output frames beyond capacity wait for the next push
 * (frames 0, samples NULL, drains them), at least 4096 of them; older ones are dropped.
 * Pushing a signal in any pieces gives the same values as pushing it whole. Allocates nothing.
 * Fails with ECHANNELS; returns 0 then and takes nothing in. */
ZELBEAM_API size_t zelbeam_listener_push(zelbeam_listener_t *listener, const float *samples,
                                         size_t frames, int channels, float *out, size_t capacity,
                                         zelbeam_error *err);
/* Moves point `index` (0..count-1) to xyz[3] between pushes. The next 256 output frames fade
 * linearly from the old point's output to the new one's, so the sound does not click; a move
 * during a fade fades from whichever of the two was heard more. A new point farther than the
 * listener's first output allowed for (its largest delay plus two samples) is heard late by the
 * difference, so that output stays one frame per frame pushed. Allocates the new point's
 * delays, and more history when it needs more than any point before. Fails with ECHANNEL (index
 * outside the points), EPOINT or ENOMEM; the point is unchanged then. */
ZELBEAM_API void zelbeam_listener_set_point(zelbeam_listener_t *listener, int index,
                                            const double *xyz, zelbeam_error *err);
/* Forgets the frames held (after a gap in the stream); the next output again waits for the
 * delay to be covered. Points stay. */
ZELBEAM_API void zelbeam_listener_reset(zelbeam_listener_t *listener, zelbeam_error *err);

/* ---- Methods: conventional, CLEAN-SC, orthogonal and functional beamforming ------------------ */

/* Every method works per FFT bin and sums the bins' results over the band, as acoular 25.10:
 * - CLEAN-SC removes, one at a time, the strongest source of the bin's dirty map together with
 *   the part of the cross-spectral matrix coherent with it; the map holds the removed powers at
 *   the points where they were found, 0 (-350 dB) elsewhere.
 * - Orthogonal places each of the strongest eigen-components of the cross-spectral matrix at its
 *   own beam maximum, with the eigenvalue divided by the microphone count as its power.
 * - Functional raises the cross-spectral matrix to the power 1/gamma through its
 *   eigendecomposition, beamforms that and raises the result to gamma; gamma 1 is the
 *   conventional map of the full matrix. It always keeps the diagonal. Eigenvalues below zero,
 *   which rounding leaves in a matrix made from fewer blocks than microphones, count as zero.
 * The high-resolution methods need the full cross-spectral matrix of every bin of the band: they
 * cost more than the conventional map, and a map allocates its scratch on first use. A
 * beamformer keeps the steering vectors of the band it last mapped with them (up to 48 MB), so
 * that maps of the same band, as the camera makes them, do not compute them again. */
enum zelbeam_method {
  ZELBEAM_METHOD_CONVENTIONAL = 0,
  ZELBEAM_METHOD_CLEANSC = 1,
  ZELBEAM_METHOD_ORTHOGONAL = 2,
  ZELBEAM_METHOD_FUNCTIONAL = 3
};

typedef struct zelbeam_method_settings {
  int method;     /* enum zelbeam_method; default conventional */
  double gamma;   /* functional exponent, positive and finite; default 1 */
  int components; /* orthogonal: strongest eigen-components, 1..active microphones; default 1 */
  double damping; /* CLEAN-SC damping in (0, 1]; default 0.6 */
  int iterations; /* CLEAN-SC iterations at most, 0 = automatic (2 x microphones); default 0 */
  int stop;       /* CLEAN-SC stops once a removed power exceeds the one `stop` before it;
                     default 3 */
} zelbeam_method_settings_t;

/* Fills *method with the defaults above. */
ZELBEAM_API void zelbeam_method_default(zelbeam_method_settings_t *method);
/* The method every later map uses (zelbeam_map_signal, zelbeam_live_map, and maps from a
 * cross-spectral matrix). Fails with EMETHOD, EGAMMA, EDAMPING, ECOMPONENTS (outside 1..active
 * microphones), EITERATIONS (iterations or stop below 0); the method in force stays then. */
ZELBEAM_API void zelbeam_set_method(zelbeam_t *beam, const zelbeam_method_settings_t *method,
                                    zelbeam_error *err);
/* The method in force into *method. */
ZELBEAM_API void zelbeam_get_method(const zelbeam_t *beam, zelbeam_method_settings_t *method,
                                    zelbeam_error *err);
/* The strongest local maxima of a map of this beamformer (points not below any of their up to 8
 * neighbours, and above the -350 dB floor), strongest first, the first in map order among equals.
 * Writes at most `max` into sources; returns how many it wrote (0 on failure). */
ZELBEAM_API int zelbeam_map_sources(const zelbeam_t *beam, const double *map_db,
                                    zelbeam_peak_t *sources, int max, zelbeam_error *err);

#ifdef __cplusplus
}
#endif

#endif /* ZELBEAM_H */
