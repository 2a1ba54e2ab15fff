/*
 * Tells whether the file system under a recording's folder has room for it. free_bytes asks
 * statvfs for the bytes an unprivileged writer may fill, and shortfall_text turns those bytes into
 * whole frames and then into recording time. space_warning chains the two.
 */
#include "space.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "clock.h"

namespace zelrecord {

std::string folder_of(const std::string &path) {
  const std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

int64_t free_bytes(const std::string &folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

std::string shortfall_text(int64_t free, const std::string &folder, int frame_bytes, int rate,
                           int64_t frames) {
  // Whole frames only: 8388608 bytes of 192-byte frames hold 43690 frames, about 0.99 s at 44100
  // Hz. A free value of -1 gives a room of 0 here, and the next line returns "" for it, so an
  // unknown amount of space never produces a warning.
  const int64_t room = free / frame_bytes;  // whole frames only
  if (free < 0 || frames <= 0 || room >= frames) return "";
  char text[512];
  std::snprintf(text, sizeof text, "in '%s', %.1f MB free holds only %s of this recording",
                folder.c_str(), static_cast<double>(free) / 1048576,
                zeltool::clock_text(static_cast<double>(room) / rate).c_str());
  return text;
}

std::string space_warning(const std::string &folder, int frame_bytes, int rate, int64_t frames) {
  return shortfall_text(free_bytes(folder), folder, frame_bytes, rate, frames);
}

}  // namespace zelrecord
