// Where a point in front of the array lands in the video camera's picture: a pinhole camera at
// (dx, dy, dz) from the array's origin, looking along the grid's normal toward the grid's plane
// with x to the right and y up, then turned by yaw (about its y axis), pitch (about its x axis)
// and roll (about its viewing axis), in that order. Positive yaw turns it toward +x, positive
// pitch toward +y, positive roll turns its top toward its right (clockwise, seen from behind).
#pragma once

#include <array>
#include <optional>
#include <string>

namespace zelcamera {

struct Calibration {
  double hfov = 60;                     // horizontal field of view, degrees, in (1, 179)
  double dx = 0, dy = 0, dz = 0;        // metres
  double yaw = 0, pitch = 0, roll = 0;  // degrees
  bool operator==(const Calibration &) const = default;
};

// Merges a JSON object of any of hfov, dx, dy, dz, yaw, pitch, roll into *calibration. Returns ""
// or why it is refused; *calibration is untouched then. `grid_z` is the map's plane, which the
// camera may not sit in.
std::string merge_calibration(const std::string &object_text, double grid_z,
                              Calibration *calibration);

std::string calibration_json(const Calibration &c);

// Reads a calibration file (a JSON object as above; an absent file is the default calibration).
// Returns "" or why it cannot.
std::string read_calibration(const std::string &path, double grid_z, Calibration *calibration);
// Replaces the file whole (written beside it, then renamed). Returns "" or why it cannot.
std::string write_calibration(const std::string &path, const Calibration &calibration);

// A picture's size in pixels and the camera that took it, with the plane it looks toward.
struct Viewpoint {
  Calibration calibration;
  int width = 0, height = 0;
  double grid_z = 0;
};

using Pixel = std::array<double, 2>;  // u, v from the picture's top-left corner

// The pixel of (x, y, z) in the picture `v`, or nothing for a point not in front of the camera.
std::optional<Pixel> project(const Viewpoint &v, double x, double y, double z);

// The plane z = grid_z to the picture: (u w, v w, w) = H (x, y, 1), row-major, w > 0 in front of
// the camera. Nothing when the picture has no size.
std::optional<std::array<double, 9>> plane_homography(const Viewpoint &v);

}  // namespace zelcamera
