"""Beamforming maps: where the sound in a band comes from.

    import zel, zel.beam
    geometry = zel.beam.read_geometry("array_64.xml")
    grid = zel.beam.RectGrid(-0.2, 0.2, -0.2, 0.2, -0.3, 0.01)
    beamformer = zel.beam.Beamformer(geometry, grid)
    levels = beamformer.map(zel.rec(1.0), 4000)     # (nx, ny) dB, levels[i, j] at x[i], y[j]
    print(beamformer.peak)                          # Peak(x=..., y=..., z=..., level_db=...)

For live maps, push blocks as they arrive and ask for the map of the last `window` seconds:

    beamformer.push(block.data)
    levels = beamformer.live_map(4000, band="third")

To hear a point, delay-and-sum in the time domain, over a whole signal or live:

    sound = beamformer.listen(zel.rec(1.0), (0.1, -0.05, -0.3))   # float64, one per frame
    listener = zel.beam.Listener(geometry, (0.1, -0.05, -0.3))
    samples = listener.push(block.data)
    listener.point = (-0.12, 0.08, -0.3)                            # fades over 256 frames
"""
import collections
import operator
import os
import pathlib
import tempfile

import cffi
import numpy as np

from . import _recordings

ffi = cffi.FFI()
ffi.cdef("""
typedef int zelbeam_error;
typedef struct zelbeam_geometry zelbeam_geometry_t;
typedef struct zelbeam zelbeam_t;
typedef struct zelbeam_grid {
  double x_min, x_max, y_min, y_max, z, increment;
} zelbeam_grid_t;
typedef struct zelbeam_settings {
  double rate;
  int block;
  int overlap;
  int steer;
  int diagonal_removal;
  double speed_of_sound;
  double window;
  double max_window;
} zelbeam_settings_t;
typedef struct zelbeam_peak {
  int i, j;
  double x, y, z;
  double level_db;
} zelbeam_peak_t;

const char *zelbeam_strerror(int code);
const char *zelbeam_err_name(int code);
const char *zelbeam_version(void);
const char *zelbeam_band_name(int band);
const char *zelbeam_steer_name(int steer);
const char *zelbeam_method_name(int method);

zelbeam_geometry_t *zelbeam_geometry_read(const char *path, zelbeam_error *err);
zelbeam_geometry_t *zelbeam_geometry_from_arrays(const double *x, const double *y,
                                                 const double *z, int count, zelbeam_error *err);
void zelbeam_geometry_free(zelbeam_geometry_t *geometry);
int zelbeam_geometry_count(const zelbeam_geometry_t *geometry, zelbeam_error *err);
int zelbeam_geometry_active(const zelbeam_geometry_t *geometry, zelbeam_error *err);
void zelbeam_geometry_position(const zelbeam_geometry_t *geometry, int channel, double *xyz,
                               zelbeam_error *err);
void zelbeam_geometry_leave_out(zelbeam_geometry_t *geometry, const int *channels, int count,
                                zelbeam_error *err);
int zelbeam_geometry_is_left_out(const zelbeam_geometry_t *geometry, int channel,
                                 zelbeam_error *err);

int zelbeam_grid_shape(const zelbeam_grid_t *grid, int *nx, int *ny, zelbeam_error *err);
void zelbeam_settings_default(zelbeam_settings_t *settings);

zelbeam_t *zelbeam_create(const zelbeam_geometry_t *geometry, const zelbeam_grid_t *grid,
                          const zelbeam_settings_t *settings, zelbeam_error *err);
void zelbeam_delete(zelbeam_t *beam);
int zelbeam_map_size(const zelbeam_t *beam, int *nx, int *ny, zelbeam_error *err);
void zelbeam_band_bins(const zelbeam_t *beam, double freq, int band, int *first, int *last,
                       zelbeam_error *err);
void zelbeam_map_signal(zelbeam_t *beam, const float *samples, size_t frames, int channels,
                        double freq, int band, double *map_db, zelbeam_peak_t *peak,
                        zelbeam_error *err);
void zelbeam_push(zelbeam_t *beam, const float *samples, size_t frames, int channels,
                  zelbeam_error *err);
void zelbeam_reset(zelbeam_t *beam, zelbeam_error *err);
void zelbeam_set_window(zelbeam_t *beam, double seconds, zelbeam_error *err);
void zelbeam_live_map(zelbeam_t *beam, double freq, int band, double *map_db,
                      zelbeam_peak_t *peak, zelbeam_error *err);
int zelbeam_live_blocks(const zelbeam_t *beam, zelbeam_error *err);

typedef struct zelbeam_listener zelbeam_listener_t;
zelbeam_listener_t *zelbeam_listener_create(const zelbeam_geometry_t *geometry, const double *xyz,
                                            int count, const zelbeam_settings_t *settings,
                                            zelbeam_error *err);
void zelbeam_listener_free(zelbeam_listener_t *listener);
size_t zelbeam_listener_push(zelbeam_listener_t *listener, const float *samples, size_t frames,
                             int channels, float *out, size_t capacity, zelbeam_error *err);
void zelbeam_listener_set_point(zelbeam_listener_t *listener, int index, const double *xyz,
                                zelbeam_error *err);
void zelbeam_listener_reset(zelbeam_listener_t *listener, zelbeam_error *err);
""")
# Cross-spectral matrices: built from recordings in pieces, merged, kept in files.
CSM_CDEF = """
typedef struct zelbeam_csm zelbeam_csm_t;
zelbeam_csm_t *zelbeam_csm_create(const zelbeam_t *beam, const double *freqs, const int *bands,
                                  int count, zelbeam_error *err);
void zelbeam_csm_free(zelbeam_csm_t *csm);
void zelbeam_csm_push(zelbeam_csm_t *csm, const float *samples, size_t frames, int channels,
                      zelbeam_error *err);
void zelbeam_csm_merge(zelbeam_csm_t *into, const zelbeam_csm_t *from, zelbeam_error *err);
size_t zelbeam_csm_blocks(const zelbeam_csm_t *csm, zelbeam_error *err);
void zelbeam_csm_save(const zelbeam_csm_t *csm, const char *path, zelbeam_error *err);
zelbeam_csm_t *zelbeam_csm_load(const char *path, zelbeam_error *err);
void zelbeam_map_csm(zelbeam_t *beam, const zelbeam_csm_t *csm, double freq, int band,
                     double *map_db, zelbeam_peak_t *peak, zelbeam_error *err);
"""
ffi.cdef(CSM_CDEF)
# Methods: CLEAN-SC, orthogonal and functional beamforming, and a map's local maxima.
METHOD_CDEF = """
typedef struct zelbeam_method_settings {
  int method;
  double gamma;
  int components;
  double damping;
  int iterations;
  int stop;
} zelbeam_method_settings_t;
void zelbeam_method_default(zelbeam_method_settings_t *method);
void zelbeam_set_method(zelbeam_t *beam, const zelbeam_method_settings_t *method,
                        zelbeam_error *err);
void zelbeam_get_method(const zelbeam_t *beam, zelbeam_method_settings_t *method,
                        zelbeam_error *err);
int zelbeam_map_sources(const zelbeam_t *beam, const double *map_db, zelbeam_peak_t *sources,
                        int max, zelbeam_error *err);
"""
ffi.cdef(METHOD_CDEF)

SONAME = "libzelbeam.so.1"
_here = pathlib.Path(__file__).resolve().parent


def _candidates():
    """Where libzelbeam.so.1 may be, in the order it is looked for: named by ZELBEAM_LIBRARY,
    beside the package, beside the capture library, or in a source checkout's build folder."""
    explicit = os.environ.get("ZELBEAM_LIBRARY")
    if explicit:
        yield pathlib.Path(explicit)
        return
    yield _here / SONAME
    try:
        from . import _ffi

        capture = getattr(_ffi, "library_path", None)
        if capture and os.sep in capture:
            yield pathlib.Path(capture).parent / SONAME
    except ImportError:
        pass
    build = os.environ.get("ZEL_BUILD_DIR")
    for folder in ([pathlib.Path(build)] if build else []) + [_here.parent.parent / "build"]:
        yield folder / "beam" / SONAME


def _load():
    for path in _candidates():
        if path.is_file():
            return ffi.dlopen(str(path)), str(path)
    if os.environ.get("ZELBEAM_LIBRARY"):
        raise ImportError(f"ZELBEAM_LIBRARY names {os.environ['ZELBEAM_LIBRARY']}, "
                          "which does not exist")
    try:
        return ffi.dlopen(SONAME), SONAME
    except OSError as e:
        raise ImportError(f"zel.beam: cannot find {SONAME}: build the library, install it, "
                          "or set ZELBEAM_LIBRARY") from e


lib, library_path = _load()


class BeamError(ValueError):
    """A failure reported by the beamforming library: `.code` is its status, `.name` the
    status's name without prefix (EGRID), the message its text."""

    def __init__(self, code, context=None):
        self.code = int(code)
        self.name = ffi.string(lib.zelbeam_err_name(self.code)).decode("ascii")
        self.text = ffi.string(lib.zelbeam_strerror(self.code)).decode("utf-8", "replace")
        super().__init__(f"{context}: {self.text}" if context else self.text)


def _call(function, *args, context=None):
    err = ffi.new("zelbeam_error *")
    result = function(*args, err)
    if err[0] != 0:
        raise BeamError(err[0], context)
    return result


def _names(name_of):
    """The library's names of a kind of setting, by name: its codes are small numbers."""
    named = {}
    for code in range(16):
        name = name_of(code)
        if name != ffi.NULL:
            named[ffi.string(name).decode("ascii")] = code
    return named


_STEER = _names(lib.zelbeam_steer_name)
_BAND = _names(lib.zelbeam_band_name)
_METHOD = _names(lib.zelbeam_method_name)

Peak = collections.namedtuple("Peak", "x y z level_db i j")


def _steer_code(steer):
    key = str(steer).replace("-", " ").replace("_", " ").lower()
    if key not in _STEER:
        raise ValueError(f"steer {steer!r}: expected one of {', '.join(map(repr, _STEER))}")
    return _STEER[key]


def _band_code(band):
    if band in _BAND.values():
        return band
    if band not in _BAND:
        raise ValueError(f"band {band!r}: expected one of {', '.join(map(repr, _BAND))}")
    return _BAND[band]


def _method_code(method):
    key = str(method).replace("-", "").replace("_", "").replace(" ", "").lower()
    key = {"orthogonal": "orth"}.get(key, key)
    if key not in _METHOD:
        raise ValueError(f"method {method!r}: expected one of {', '.join(map(repr, _METHOD))}")
    return _METHOD[key]


def _overlap_percent(overlap):
    for fraction, percent in ((0, 0), (0.5, 50), (0.75, 75)):
        if overlap in (fraction, percent):
            return percent
    raise ValueError(f"overlap {overlap!r}: expected 0, 0.5 or 0.75")


class Geometry:
    """Microphone positions in metres, one per channel; channels may be left out."""

    def __init__(self, positions):
        """From an array of shape (M, 3): x, y, z of each channel's microphone."""
        p = np.asarray(positions, dtype=np.float64)
        if p.ndim != 2 or p.shape[1] != 3:
            raise ValueError(f"positions of shape {p.shape}: expected (microphones, 3)")
        x, y, z = (np.ascontiguousarray(p[:, k]) for k in range(3))
        handle = _call(lib.zelbeam_geometry_from_arrays, ffi.from_buffer("double[]", x),
                       ffi.from_buffer("double[]", y), ffi.from_buffer("double[]", z), len(p),
                       context="geometry")
        self._handle = ffi.gc(handle, lib.zelbeam_geometry_free)

    @classmethod
    def _adopt(cls, handle):
        geometry = cls.__new__(cls)
        geometry._handle = ffi.gc(handle, lib.zelbeam_geometry_free)
        return geometry

    def __len__(self):
        return _call(lib.zelbeam_geometry_count, self._handle)

    @property
    def positions(self):
        """(M, 3) array of every channel's position, left-out ones included."""
        out = np.empty((len(self), 3))
        xyz = ffi.new("double[3]")
        for m in range(len(out)):
            _call(lib.zelbeam_geometry_position, self._handle, m, xyz)
            out[m] = list(xyz)
        return out

    def leave_out(self, channels):
        """Leaves out these channels (dead microphones), replacing any earlier list."""
        chosen = [int(c) for c in channels]
        _call(lib.zelbeam_geometry_leave_out, self._handle, ffi.new("int[]", chosen or [0]),
              len(chosen), context="leave out")

    @property
    def left_out(self):
        return [m for m in range(len(self))
                if _call(lib.zelbeam_geometry_is_left_out, self._handle, m)]

    def __reduce__(self):
        # By value, so that a geometry travels to other processes (Dask workers) with its
        # left-out channels.
        return _rebuilt_geometry, (self.positions, self.left_out)


def _rebuilt_geometry(positions, left_out):
    geometry = Geometry(positions)
    if left_out:
        geometry.leave_out(left_out)
    return geometry


def read_geometry(path):
    """A Geometry from a microphone XML file: <pos Name=".." x=".." y=".." z=".."/> elements,
    channel i the i-th one."""
    handle = _call(lib.zelbeam_geometry_read, os.fsencode(path), context=str(path))
    return Geometry._adopt(handle)


class RectGrid:
    """A rectangular grid in the plane z: x from x_min to x_max and y from y_min to y_max in
    steps of increment (metres). Maps are (nx, ny), map[i, j] at (x[i], y[j], z)."""

    def __init__(self, x_min, x_max, y_min, y_max, z, increment):
        self._grid = ffi.new("zelbeam_grid_t *", [x_min, x_max, y_min, y_max, z, increment])
        nx, ny = ffi.new("int *"), ffi.new("int *")
        _call(lib.zelbeam_grid_shape, self._grid, nx, ny, context="grid")
        self.shape = (nx[0], ny[0])
        self.x_min, self.x_max, self.y_min, self.y_max = x_min, x_max, y_min, y_max
        self.z, self.increment = z, increment

    @property
    def x(self):
        return self.x_min + self.increment * np.arange(self.shape[0])

    @property
    def y(self):
        return self.y_min + self.increment * np.arange(self.shape[1])


class Beamformer:
    """Maps of a geometry over a grid, from whole signals or from blocks pushed live."""

    def __init__(self, geometry, grid, block=1024, overlap=0.5, steer="true level",
                 diagonal_removal=True, rate=44100, speed_of_sound=343.0, window=0.25,
                 max_window=None, method="conventional", gamma=1.0, components=1, damping=0.6,
                 iterations=0):
        """method: "conventional", "cleansc" (CLEAN-SC: damping in (0, 1], iterations at most
        per bin, 0 for twice the microphones), "orth" (the strongest `components`
        eigen-components, each at its beam maximum) or "functional" (exponent gamma > 0). Every
        map (map, live_map, map_cross_spectra) uses it."""
        settings = ffi.new("zelbeam_settings_t *")
        lib.zelbeam_settings_default(settings)
        settings.rate = rate
        settings.block = block
        settings.overlap = _overlap_percent(overlap)
        settings.steer = _steer_code(steer)
        settings.diagonal_removal = 1 if diagonal_removal else 0
        settings.speed_of_sound = speed_of_sound
        settings.window = window
        if max_window is not None:
            settings.max_window = max_window
        settings.max_window = max(settings.max_window, window)
        handle = _call(lib.zelbeam_create, geometry._handle, grid._grid, settings,
                       context="beamformer")
        self._handle = ffi.gc(handle, lib.zelbeam_delete)
        self._set_method(method, gamma, components, damping, iterations)
        self.geometry, self.grid = geometry, grid
        self.channels = len(geometry)
        self._listen_settings = dict(rate=rate, steer=steer, speed_of_sound=speed_of_sound)
        self.peak = None
        self._map = np.empty(grid.shape)
        self._peak = ffi.new("zelbeam_peak_t *")

    def _set_method(self, method, gamma, components, damping, iterations):
        settings = ffi.new("zelbeam_method_settings_t *")
        lib.zelbeam_method_default(settings)
        settings.method = _method_code(method)
        settings.gamma = float(gamma)
        settings.components = operator.index(components)
        settings.damping = float(damping)
        settings.iterations = operator.index(iterations)
        _call(lib.zelbeam_set_method, self._handle, settings, context="method")

    @property
    def method(self):
        """The method in force and its settings, as a dict."""
        settings = ffi.new("zelbeam_method_settings_t *")
        _call(lib.zelbeam_get_method, self._handle, settings)
        name = {code: name for name, code in _METHOD.items()}[settings.method]
        return {"method": name, "gamma": settings.gamma, "components": settings.components,
                "damping": settings.damping, "iterations": settings.iterations}

    def sources(self, levels, count):
        """The `count` strongest local maxima of a map of this beamformer (points not below any
        of their 8 neighbours, above -350 dB), strongest first, as Peaks."""
        values = np.ascontiguousarray(levels, dtype=np.float64)
        if values.shape != self.grid.shape:
            raise ValueError(f"map of shape {values.shape}: expected {self.grid.shape}")
        count = operator.index(count)
        if count < 0:
            raise ValueError(f"count {count}: expected 0 or more")
        found = ffi.new("zelbeam_peak_t[]", max(count, 1))
        n = _call(lib.zelbeam_map_sources, self._handle, ffi.from_buffer("double[]", values),
                  found, count)
        return [Peak(p.x, p.y, p.z, p.level_db, p.i, p.j) for p in (found[k] for k in range(n))]

    def _samples(self, data):
        samples = np.ascontiguousarray(data, dtype=np.float32)
        if samples.ndim != 2 or samples.shape[1] != self.channels:
            raise ValueError(f"data of shape {samples.shape}: expected (frames, {self.channels})")
        return samples

    def _result(self):
        p = self._peak
        self.peak = Peak(p.x, p.y, p.z, p.level_db, p.i, p.j)
        return self._map.copy()

    def map(self, data, freq, band="third"):
        """The map in dB of a whole signal, data (frames, channels) float32 full scale, over
        every block that fits. Returns an (nx, ny) array and sets .peak."""
        samples = self._samples(data)
        _call(lib.zelbeam_map_signal, self._handle, ffi.from_buffer("float[]", samples),
              samples.shape[0], samples.shape[1], float(freq), _band_code(band),
              ffi.from_buffer("double[]", self._map), self._peak, context="map")
        return self._result()

    def push(self, block):
        """Adds live frames, (frames, channels), any number at a time."""
        samples = self._samples(block)
        _call(lib.zelbeam_push, self._handle, ffi.from_buffer("float[]", samples),
              samples.shape[0], samples.shape[1], context="push")

    def live_map(self, freq, band="third"):
        """The map in dB over the blocks of the live window. Returns (nx, ny), sets .peak."""
        _call(lib.zelbeam_live_map, self._handle, float(freq), _band_code(band),
              ffi.from_buffer("double[]", self._map), self._peak, context="live map")
        return self._result()

    def reset(self):
        """Forgets every pushed frame, after a gap in the stream say."""
        _call(lib.zelbeam_reset, self._handle)

    def set_window(self, seconds):
        """The live window in seconds: at least one block, at most max_window."""
        _call(lib.zelbeam_set_window, self._handle, float(seconds), context="window")

    @property
    def live_blocks(self):
        return _call(lib.zelbeam_live_blocks, self._handle)

    def map_cross_spectra(self, cross_spectra, freq, band="third"):
        """The map in dB of one band from CrossSpectra made with this beamformer's rate, block
        and overlap and holding the band's bins. Returns (nx, ny) as map() does, sets .peak."""
        if not isinstance(cross_spectra, CrossSpectra):
            raise TypeError(f"expected CrossSpectra, not {type(cross_spectra).__name__}")
        _call(lib.zelbeam_map_csm, self._handle, cross_spectra._handle, float(freq),
              _band_code(band), ffi.from_buffer("double[]", self._map), self._peak,
              context="map of cross spectra")
        return self._result()

    def listen(self, data, point):
        """The sound of a whole signal, data (frames, channels), that came from `point` (x, y, z)
        or from each of several points (N, 3): delay-and-sum in the time domain with this
        beamformer's rate, steering and speed of sound, as acoular's BeamformerTime. Sample n is
        what the point sent at time n/rate; the output is shorter than data by the delay to the
        farthest microphone. Returns float64, (samples,) for a point, (samples, N) for several."""
        listener = Listener(self.geometry, point, **self._listen_settings)
        return listener.push(data)

    def bins(self, freq, band="third"):
        """The first and last FFT bin the band sums."""
        first, last = ffi.new("int *"), ffi.new("int *")
        _call(lib.zelbeam_band_bins, self._handle, float(freq), _band_code(band), first, last,
              context="band")
        return first[0], last[0]


def _geometry_of(geometry):
    if isinstance(geometry, Geometry):
        return geometry
    if isinstance(geometry, (str, bytes, os.PathLike)):
        return read_geometry(geometry)
    raise TypeError(f"geometry must be a Geometry or a path, not {type(geometry).__name__}")


def _block_index(name, value):
    try:
        index = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}") from None
    if index < 0:
        raise ValueError(f"{name} {index} is negative")
    return index


def _frequencies(freqs):
    try:
        values = np.atleast_1d(np.asarray(freqs, dtype=np.float64))
    except (TypeError, ValueError):
        values = None
    if isinstance(freqs, (str, bytes)) or values is None or values.ndim != 1 or not len(values):
        raise ValueError(f"freqs {freqs!r}: expected one or more frequencies in Hz")
    if len(set(values.tolist())) != len(values):
        raise ValueError(f"freqs {freqs!r}: a frequency is given twice")
    return np.ascontiguousarray(values)


def _settings_beam(geometry, rate, block, overlap):
    """An engine with the settings cross spectra are made under (rate, block, overlap and the
    active microphones): its grid is one point a metre beyond the array, never looked at, and
    its live window a single block, so that it holds no more than one block of frames."""
    settings = ffi.new("zelbeam_settings_t *")
    lib.zelbeam_settings_default(settings)
    settings.rate = rate
    settings.block = block
    settings.overlap = overlap
    if rate > 0 and block > 0:
        settings.window = settings.max_window = block / rate
    z = float(np.max(geometry.positions[:, 2])) + 1.0
    grid = ffi.new("zelbeam_grid_t *", [0.0, 0.0, 0.0, 0.0, z, 1.0])
    handle = _call(lib.zelbeam_create, geometry._handle, grid, settings, context="cross spectra")
    return ffi.gc(handle, lib.zelbeam_delete)


RecordingInfo = collections.namedtuple("RecordingInfo", "frames channels rate")


def recording_info(paths, rate=None):
    """Frames, channels and rate of a recording, or of several files read as one signal (see
    CrossSpectra.from_file), from their headers."""
    with _recordings.Signal(paths, rate) as signal:
        return RecordingInfo(signal.frames, signal.channels, signal.rate)


def count_blocks(paths, block=1024, overlap=50, rate=None):
    """The whole blocks of a recording, or of several files read as one signal: the range that
    CrossSpectra.from_file's start_block and stop_block split."""
    hop = _recordings.hop_of(int(block), _overlap_percent(overlap))
    return _recordings.whole_blocks(recording_info(paths, rate).frames, int(block), hop)


def range_step(block=1024, overlap=50):
    """Block ranges for CrossSpectra.from_file that start at multiples of this merge into
    exactly the sums of one pass (to double-precision rounding); others agree with it to the
    single-precision rounding of the products, about 1e-6 dB."""
    return _recordings.group_blocks(_recordings.hop_of(int(block), _overlap_percent(overlap)))


class CrossSpectra:
    """The cross-spectral matrices of the FFT bins of one or several bands, summed over the
    blocks of a signal: all a map of those bands needs from a recording, however long.

    Partial ones made with the same settings add up, `a + b`, into what one pass over their
    blocks gives, so a long recording may be read in block ranges, in other processes or on
    other machines, and merged. They pickle by value (their saved form), for Dask.

        cs = CrossSpectra.from_file("take.h5", geometry, freqs=[2000, 4000])
        levels = Beamformer(geometry, grid).map_cross_spectra(cs, 4000)
    """

    def __init__(self, *args, **kwargs):
        raise TypeError("CrossSpectra come from CrossSpectra.from_file or CrossSpectra.load")

    @classmethod
    def _adopt(cls, handle):
        cs = cls.__new__(cls)
        cs._handle = ffi.gc(handle, lib.zelbeam_csm_free)
        return cs

    @classmethod
    def from_file(cls, path, geometry, block=1024, overlap=50, freqs=(4000,), band="third",
                  start_block=0, stop_block=None, rate=None):
        """Cross spectra of blocks start_block .. stop_block - 1 of a recording (block b covers
        frames b * hop .. b * hop + block - 1; stop_block None: to the last whole block) for the
        bins of `band` around each of `freqs`. `path` is one recording (.h5, .wav, .rf64, else
        raw 192-byte frames at `rate`, 44100 Hz by default) or a list of them read as one
        signal, blocks running across the files. Reads in pieces: memory does not grow with
        the recording. A sample that is not finite raises ValueError naming file, frame and
        channel; so do files that cannot follow one another."""
        geometry = _geometry_of(geometry)
        percent = _overlap_percent(overlap)
        start = _block_index("start_block", start_block)
        freq_values = _frequencies(freqs)
        bands = np.full(len(freq_values), _band_code(band), dtype=np.intc)
        with _recordings.Signal(path, rate) as signal:
            if signal.channels != len(geometry):
                raise ValueError(f"{signal.channels} channels in the recording, "
                                 f"{len(geometry)} microphones in the geometry")
            beam = _settings_beam(geometry, signal.rate, int(block), percent)
            hop = _recordings.hop_of(int(block), percent)
            blocks = _recordings.whole_blocks(signal.frames, int(block), hop)
            stop = blocks if stop_block is None else _block_index("stop_block", stop_block)
            if not start <= stop <= blocks:
                raise ValueError(f"blocks {start} to {stop}: the recording holds blocks 0 to "
                                 f"{blocks} (stop excluded)")
            cs = cls._adopt(_call(lib.zelbeam_csm_create, beam,
                                  ffi.from_buffer("double[]", freq_values),
                                  ffi.from_buffer("int[]", bands), len(freq_values),
                                  context="cross spectra"))
            end = _recordings.block_frames(start, stop, int(block), hop)[1]
            if stop == blocks and stop > start:
                # The tail after the last whole block adds no block but counts in the map's
                # average (acoular's K comes from the frames read), as in a one-pass map.
                end = signal.frames
            for a, b in _recordings.group_pushes(start, end, int(block), hop):
                piece = signal.read(a, b)
                _call(lib.zelbeam_csm_push, cs._handle, ffi.from_buffer("float[]", piece),
                      piece.shape[0], piece.shape[1], context="cross spectra")
        return cs

    @classmethod
    def load(cls, path):
        """Cross spectra saved by save(). BeamError ECSMFILE for a file that is not one, or
        is truncated; EFILE when it cannot be read."""
        return cls._adopt(_call(lib.zelbeam_csm_load, os.fsencode(path), context=str(path)))

    def save(self, path):
        """Writes these cross spectra, with the settings they were made under, to `path`."""
        _call(lib.zelbeam_csm_save, self._handle, os.fsencode(path), context=str(path))

    def to_bytes(self):
        """The saved form as bytes."""
        with tempfile.TemporaryDirectory(prefix="zel-csm-") as folder:
            path = os.path.join(folder, "cross-spectra.csm")
            self.save(path)
            with open(path, "rb") as f:
                return f.read()

    @classmethod
    def from_bytes(cls, data):
        """Cross spectra from the bytes of to_bytes()."""
        with tempfile.TemporaryDirectory(prefix="zel-csm-") as folder:
            path = os.path.join(folder, "cross-spectra.csm")
            with open(path, "wb") as f:
                f.write(data)
            return cls.load(path)

    def __reduce__(self):
        return CrossSpectra.from_bytes, (self.to_bytes(),)

    def copy(self):
        """An independent copy, through the saved form."""
        return CrossSpectra.from_bytes(self.to_bytes())

    @property
    def blocks(self):
        """The blocks summed."""
        return int(_call(lib.zelbeam_csm_blocks, self._handle))

    def __iadd__(self, other):
        if not isinstance(other, CrossSpectra):
            return NotImplemented
        _call(lib.zelbeam_csm_merge, self._handle, other._handle, context="merge")
        return self

    def __add__(self, other):
        if not isinstance(other, CrossSpectra):
            return NotImplemented
        total = self.copy()
        total += other
        return total

    def __radd__(self, other):
        # sum() starts from 0.
        if isinstance(other, int) and other == 0:
            return self.copy()
        return NotImplemented

    def __repr__(self):
        return f"<CrossSpectra of {self.blocks} blocks>"


class Listener:
    """Delay-and-sum toward a point (x, y, z), or several (N, 3), of a geometry, live: frames
    pushed in any pieces give the same samples as the whole signal at once. The first sample
    comes once the delay to the farthest microphone is covered, then one per frame pushed."""

    def __init__(self, geometry, point, rate=44100, steer="true level", speed_of_sound=343.0):
        points = np.ascontiguousarray(point, dtype=np.float64)
        self._single = points.shape == (3,)
        if self._single:
            points = points.reshape(1, 3)
        if points.ndim != 2 or points.shape[1] != 3:
            raise ValueError(f"point of shape {np.shape(point)}: expected (3,) or (points, 3)")
        settings = ffi.new("zelbeam_settings_t *")
        lib.zelbeam_settings_default(settings)
        settings.rate = rate
        settings.steer = _steer_code(steer)
        settings.speed_of_sound = speed_of_sound
        handle = _call(lib.zelbeam_listener_create, geometry._handle,
                       ffi.from_buffer("double[]", points), len(points), settings,
                       context="listener")
        self._handle = ffi.gc(handle, lib.zelbeam_listener_free)
        self._points = [tuple(float(v) for v in p) for p in points]
        self.channels = len(geometry)

    def push(self, frames):
        """Adds frames (frames, channels); returns the samples now due, float64, (n,) for one
        point or (n, points) for several."""
        samples = np.ascontiguousarray(frames, dtype=np.float32)
        if samples.ndim != 2 or samples.shape[1] != self.channels:
            raise ValueError(f"frames of shape {samples.shape}: expected (frames, {self.channels})")
        out = np.empty((max(len(samples), 1), len(self._points)), dtype=np.float32)
        n = _call(lib.zelbeam_listener_push, self._handle, ffi.from_buffer("float[]", samples),
                  len(samples), self.channels, ffi.from_buffer("float[]", out), len(samples),
                  context="listen")
        result = out[:n].astype(np.float64)
        return result[:, 0] if self._single else result

    def set_point(self, index, xyz):
        """Moves point `index`; the next 256 samples fade from the old point to the new one."""
        xyz = np.ascontiguousarray(xyz, dtype=np.float64)
        if xyz.shape != (3,):
            raise ValueError(f"point of shape {xyz.shape}: expected (x, y, z)")
        _call(lib.zelbeam_listener_set_point, self._handle, int(index),
              ffi.from_buffer("double[]", xyz), context="listening point")
        self._points[index] = tuple(float(v) for v in xyz)

    @property
    def points(self):
        return list(self._points)

    @property
    def point(self):
        """The point of a one-point listener; setting it moves it (see set_point)."""
        self._only_one()
        return self._points[0]

    @point.setter
    def point(self, xyz):
        self._only_one()
        self.set_point(0, xyz)

    def _only_one(self):
        if len(self._points) != 1:
            raise ValueError(f"a listener of {len(self._points)} points: use points and "
                             "set_point(index, xyz)")

    def reset(self):
        """Forgets the frames held, after a gap in the stream."""
        _call(lib.zelbeam_listener_reset, self._handle)


__all__ = ["BeamError", "Beamformer", "CrossSpectra", "Geometry", "Listener", "Peak", "RectGrid",
           "RecordingInfo", "count_blocks", "range_step", "read_geometry", "recording_info",
           "library_path"]
