// zelcamera: where the sound comes from, live, in a web browser.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access.h"
#include "api.h"
#include "array.h"
#include "audio.h"
#include "camera.h"
#include "capture_host.h"
#include "credentials.h"
#include "options.h"
#include "routes.h"
#include "server.h"
#include "tool_main.h"
#include "video.h"

namespace zelcamera {
namespace {

// Sample frames per buffer of the meters' reader: 50 ms at 44100 Hz, so that the meters' 100 ms
// window is exact at both rates, as in zelmonitor.
constexpr int kReqFrames = 2205;
// read_geometry refuses a geometry with any other number of microphones before the array is
// opened.
constexpr int kChannels = 64;

using Geometry = std::unique_ptr<zelbeam_geometry_t, void (*)(zelbeam_geometry_t *)>;

// Parallel per-microphone vectors in geometry order, used for the default grid and for the
// geometry JSON given to the backend.
struct Positions {
  std::vector<double> x, y, z;
  std::vector<bool> left_out;
};

// The picture's calibration as the pages change it, kept in its file when there is one.
struct CalibrationHolder {
  // Empty when no calibration file was given; changes then live in memory only.
  std::string path;
  // The grid's z, fixed before serving and passed to every calibration read and merge.
  double grid_z = 0;
  std::mutex lock;  // guards calibration
  Calibration calibration;
};

// Answers the server's questions by forwarding each one to the camera, gate, audio, video or
// calibration holder it was built with. It owns none of them, so each must outlive it.
class CameraBackend : public Backend {
 public:
  CameraBackend(Camera *camera, const Gate *gate, Audio *audio, std::string geometry, Video *video,
                CalibrationHolder *calibration)
      : camera_(camera),
        gate_(gate),
        audio_(audio),
        geometry_(std::move(geometry)),
        video_(video),
        held_(calibration) {}
  Status current_status() override {
    Status s = camera_->current_status();
    s.access = gate_->status();
    s.listen = audio_->status();
    s.calibration = calibration();
    if (video_ != nullptr) s.video = video_->state();
    return s;
  }
  Calibration calibration() override {
    const std::lock_guard<std::mutex> guard(held_->lock);
    return held_->calibration;
  }
  // The merge works on a copy taken under the lock; nothing is stored here, and only
  // set_calibration changes the held value.
  std::string check_calibration(const std::string &object_text, Calibration *merged) override {
    *merged = calibration();
    return merge_calibration(object_text, held_->grid_z, merged);
  }
  // The lock is held across the file write, so file and memory stay in step. The file is written
  // only when there is a path and the value changed, and a failed write leaves the held
  // calibration as it was.
  std::string set_calibration(const Calibration &c) override {
    const std::lock_guard<std::mutex> guard(held_->lock);
    if (!held_->path.empty() && c != held_->calibration) {
      if (std::string why = write_calibration(held_->path, c); !why.empty()) return why;
    }
    held_->calibration = c;
    return "";
  }
  std::shared_ptr<const MapFrame> latest_frame() override { return camera_->latest(); }
  std::shared_ptr<const MapFrame> wait_newer_frame(uint64_t sequence,
                                                   const std::atomic<bool> &cancelled) override {
    return camera_->wait_newer(sequence, cancelled);
  }
  void set_clients(int clients) override { camera_->set_clients(clients); }
  void wake_waiters() override { camera_->wake_waiters(); }
  // Copies out of the shared frame, so the caller's vector stays valid after newer maps replace
  // it; false before the first map.
  bool latest_map(std::vector<double> *map_db, int *nx, int *ny) override {
    const std::shared_ptr<const MapFrame> frame = camera_->latest();
    if (!frame) return false;
    *map_db = frame->map_db;
    *nx = frame->nx;
    *ny = frame->ny;
    return true;
  }
  std::string change_settings(const std::string &body, LiveSettings *now) override {
    return camera_->change_settings(body, now);
  }
  std::string geometry() override { return geometry_; }
  std::string check_listen(const ListenTarget &target) override { return audio_->check(target); }
  void set_listen(const ListenTarget &target) override { audio_->set(target); }
  ListenTarget listen_target() override { return audio_->target(); }
  Clip listen_clip(const ClipRequest &request) override { return audio_->clip(request); }

 private:
  Camera *camera_;
  const Gate *gate_;
  Audio *audio_;
  std::string geometry_;
  Video *video_;
  CalibrationHolder *held_;
};

void complain(const std::string &text) {
  std::fprintf(stderr, "zelcamera: %s\n", text.c_str());
}

Positions positions_of(const zelbeam_geometry_t *geometry) {
  Positions p;
  const int count = zelbeam_geometry_count(geometry, nullptr);
  for (int c = 0; c < count; ++c) {
    double xyz[3] = {0, 0, 0};
    zelbeam_geometry_position(geometry, c, xyz, nullptr);
    p.x.push_back(xyz[0]);
    p.y.push_back(xyz[1]);
    p.z.push_back(xyz[2]);
    // The result is compared with 1, so any other result, an error included, counts as in use.
    p.left_out.push_back(zelbeam_geometry_is_left_out(geometry, c, nullptr) == 1);
  }
  return p;
}

// The geometry and grid are checked before the array is touched. Returns null after a message.
Geometry read_geometry(const Options &o) {
  zelbeam_error err = ZELBEAM_OK;
  Geometry geometry(zelbeam_geometry_read(o.geometry.c_str(), &err), zelbeam_geometry_free);
  if (!geometry) {
    complain("geometry '" + o.geometry + "': " + zelbeam_strerror(err));
    return geometry;
  }
  // A failed count also fails this test, and the message shows whatever count came back.
  const int count = zelbeam_geometry_count(geometry.get(), &err);
  if (count != kChannels) {
    complain("geometry '" + o.geometry + "' holds " + std::to_string(count) +
             " microphones; the array has " + std::to_string(kChannels) + " channels");
    geometry.reset();
  }
  return geometry;
}

zeltool::ArraySetup array_setup(const Options &o) {
  zeltool::ArraySetup setup;
  setup.address = o.address;
  setup.keep_clock = true;
  setup.mean_file = o.mean_file;
  setup.gain_file = o.gain_file;
  setup.req_frames = kReqFrames;
  setup.realtime = !o.no_realtime;
  // As zelmonitor: a live view rides through short silences (filled, counted as lost) instead of
  // ending at the library's 100 ms.
  setup.silence_limit_ms = 3000;
  return setup;
}

bool stop_requested(const sigset_t &stop, int wait_ms) {
  // 200 ms becomes 0 s and 200,000,000 ns. sigtimedwait returns the signal number when a blocked
  // stop signal arrives in time and -1 on timeout, so only a real signal reads as a stop.
  const timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
  return sigtimedwait(&stop, nullptr, &wait) > 0;
}

// Makes the beamformer at the array's rate and checks the starting band against its bins.
zelbeam_t *make_beamformer(const Options &o, const zelbeam_geometry_t *geometry,
                           const zelbeam_grid_t &grid, int rate, int *status) {
  zelbeam_settings_t settings;
  zelbeam_settings_default(&settings);
  settings.rate = rate;
  settings.window = o.window;
  zelbeam_error err = ZELBEAM_OK;
  zelbeam_t *beam = zelbeam_create(geometry, &grid, &settings, &err);
  if (beam == nullptr) {
    complain(std::string("cannot make the beamformer: ") + zelbeam_strerror(err));
    *status = err == ZELBEAM_ENOMEM ? 1 : 2;
    return nullptr;
  }
  int first = 0;
  int last = 0;
  // The starting band is checked here at the array's real rate, so a band the bins cannot hold
  // ends the program before serving.
  zelbeam_band_bins(beam, o.freq, o.band, &first, &last, &err);
  if (err != ZELBEAM_OK) {
    complain("--freq " + std::to_string(o.freq) + " --band " + band_name(o.band) + " at " +
             std::to_string(rate) + " Hz: " + zelbeam_strerror(err));
    zelbeam_delete(beam);
    *status = 2;
    return nullptr;
  }
  return beam;
}

// Starts the server, camera, audio and video in that order, waits for a stop signal or a capture
// failure, then stops them and prints a summary. Returns 1 when a start fails or the capture ends
// on its own, else 0.
int serve(Camera *camera, Audio *audio, zelarray_t *handle, Server *server, Video *video,
          const Options &o, const AccessPlan &access, const zeltool::ArrayInfo &info,
          const zelbeam_grid_t &grid, const sigset_t &stop) {
  if (std::string why = server->start(o.listen, o.port); !why.empty()) {
    complain(why);
    return 1;
  }
  if (std::string why = camera->start(); !why.empty()) {
    complain(why);
    return 1;
  }
  // Audio starts after the camera because it takes the realtime choice that camera->start()
  // recorded in host().
  if (std::string why = audio->start(handle, camera->host().realtime); !why.empty()) {
    complain(why);
    return 1;
  }
  if (video != nullptr) video->start();
  int nx = 0;
  int ny = 0;
  zelbeam_grid_shape(&grid, &nx, &ny, nullptr);
  std::string reach = access.config.loopback ? "this machine only" : "other machines may connect";
  if (!access.token_source.empty()) reach += "; " + access.token_source;
  std::fprintf(stderr,
               "zelcamera: array %d (PROM %s) at %s, %d Hz; map %d x %d at z=%.3f m; serving "
               "%s (%s), %s\n",
               info.id, info.prom.c_str(), o.address.c_str(), info.rate, nx, ny, grid.z,
               access.url.c_str(), reach.c_str(), zeltool::priority_text(camera->host()).c_str());
  for (const std::string &line : access.warnings) complain(line);
  const std::string warning = zeltool::buffer_warning(camera->host());
  if (!warning.empty()) complain(warning);
  std::fflush(stderr);
  int status = 0;
  // Polling every 200 ms means a capture failure is noticed within that time even when no signal
  // comes.
  while (!stop_requested(stop, 200)) {
    if (std::string why = camera->failure(); !why.empty()) {
      complain(why);
      status = 1;
      break;
    }
  }
  // The server stops first, so no page request reaches a part that is already stopping.
  server->stop();
  if (video != nullptr) video->stop();
  camera->stop();  // ends the capture, and with it the listening reader
  audio->stop();
  // The counters are read after the camera and audio have stopped, so the summary is final.
  const Status end = camera->current_status();
  std::fprintf(stderr,
               "zelcamera: %llu maps; %s, kernel drops %d, ring overflows %d, engine skips %d\n",
               static_cast<unsigned long long>(end.maps),
               zeltool::loss_counters_text(end.losses.lost_frames, end.losses.kernel_drops).c_str(),
               end.losses.kernel_drops, end.losses.overflows, end.skips);
  const zeltool::LossSplit split =
      zeltool::split_losses(end.losses.lost_frames, end.losses.kernel_drops);
  // Only the host's share of the losses, as split_losses gives it, gets a warning.
  if (split.host > 0) complain("warning: " + zeltool::host_drops_text(split.host));
  return status;
}

// The calibration file and the video source are checked before the array is touched. Returns
// false after a message.
bool prepare_picture(const Options &o, const zelbeam_grid_t &grid, CalibrationHolder *held) {
  held->path = o.calibration_file;
  held->grid_z = grid.z;
  if (!o.calibration_file.empty()) {
    if (std::string why = read_calibration(o.calibration_file, grid.z, &held->calibration);
        !why.empty()) {
      complain(why);
      return false;
    }
  }
  if (!o.video.empty()) {
    if (std::string why = check_video_source(o.video); !why.empty()) {
      complain("--video '" + o.video + "': " + why);
      return false;
    }
  }
  return true;
}

// Everything that the command line or files can get wrong is checked first and returns 2 before
// the array is opened. After that, a failed open returns 1 and a refused beamformer returns
// make_beamformer's status.
int run(const Options &o, const sigset_t &stop) {
  AccessPlan access;
  if (std::string why = plan_access(o, &access); !why.empty()) {
    complain(why);
    return 2;
  }
  Geometry geometry = read_geometry(o);
  if (!geometry) return 2;
  const Positions p = positions_of(geometry.get());
  // Without --grid, a grid is derived from the microphone positions.
  const zelbeam_grid_t grid = o.has_grid ? o.grid : default_grid(p.x, p.y, p.z);
  CalibrationHolder calibration;
  if (!prepare_picture(o, grid, &calibration)) return 2;
  zeltool::ArrayInfo info;
  zeltool::Handle handle = zeltool::open_array(array_setup(o), &info);
  if (!handle) return 1;
  int status = 0;
  zelbeam_t *beam = make_beamformer(o, geometry.get(), grid, info.rate, &status);
  if (beam == nullptr) return status;
  CameraSetup setup;
  setup.info = info;
  setup.address = o.address;
  setup.grid = grid;
  setup.settings = LiveSettings{o.freq, o.band, o.window, 15};
  setup.limits =
      SettingsLimits{static_cast<double>(info.rate), zelbeam_shortest_window(beam, nullptr),
                     zelbeam_longest_window(beam, nullptr)};
  setup.limits.microphones = zelbeam_geometry_active(geometry.get(), nullptr);
  setup.req_frames = kReqFrames;
  // The camera owns beam from here. Locals are destroyed in reverse order, so server, backend,
  // audio, video, gate and camera all go before handle, and geometry outlives the audio that was
  // given it.
  Camera camera(handle.get(), beam, setup);
  Gate gate(access.config);
  std::unique_ptr<Video> video;
  if (!o.video.empty()) video = std::make_unique<Video>(o.video, complain);
  // The callback hands audio the peak of the latest map as a position, and false before the first
  // map; it holds camera by reference, which is safe only because camera is declared before audio
  // and so outlives it.
  Audio audio(geometry.get(), info.rate, [&camera](double *xyz) {
    const std::shared_ptr<const MapFrame> frame = camera.latest();
    if (!frame) return false;
    xyz[0] = frame->peak.x;
    xyz[1] = frame->peak.y;
    xyz[2] = frame->peak.z;
    return true;
  });
  CameraBackend backend(&camera, &gate, &audio, geometry_json(p.x, p.y, p.z, p.left_out),
                        video.get(), &calibration);
  Server server(&backend, video.get(), &audio);
  server.set_gate(&gate);
  // The certificate and key already loaded and matched in plan_access, so the server gets files
  // that loaded at start-up.
  if (access.config.tls) server.set_tls(o.tls_cert, o.tls_key);
  return serve(&camera, &audio, handle.get(), &server, video.get(), o, access, info, grid, stop);
}

}  // namespace
}  // namespace zelcamera

int main(int argc, char **argv) {
  zeltool::set_program_name("zelcamera");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (zeltool::version_asked(args))
    return zeltool::print_version(
        "zelcamera", {{"libzel", zelarray_version()}, {"libzelbeam", zelbeam_version()}});
  zelcamera::Options options;
  const std::string why = zelcamera::parse(args, &options);
  const int status = zeltool::settle_command_line("zelcamera", why, options.help, zelcamera::usage);
  // A non-negative status ends the program here with that status; only a negative one goes on to
  // run.
  if (status >= 0) return status;
  // Blocked before any thread exists, so that only the main thread's wait takes them.
  const sigset_t stop = zeltool::block_stop_signals({SIGPIPE});
  return zelcamera::run(options, stop);
}
