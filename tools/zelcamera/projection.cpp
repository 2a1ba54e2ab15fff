/*
 * Turns a camera calibration into picture coordinates for points in front of the microphone array.
 * Yaw, pitch and roll give a rotation whose transpose carries unturned-camera coordinates into the
 * turned camera; the focal length in pixels follows from the width and hfov. project maps a single
 * point, and plane_homography folds the same steps into one 3x3 matrix for the grid's plane. The
 * JSON functions merge, check, read and write the seven calibration values, and the file is
 * replaced through a temporary beside it.
 */
#include "projection.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zelcamera {
namespace {

using nlohmann::json;
using Matrix = std::array<std::array<double, 3>, 3>;

double radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

// A row-by-column product; out starts zeroed by {}, so the += sums accumulate from zero.
Matrix product(const Matrix &a, const Matrix &b) {
  Matrix out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += a[r][k] * b[k][c];
  return out;
}

// Rows of the turned camera's right, up and viewing axes in the unturned camera's coordinates:
// each turn is about the axes the previous ones left, so the orientation is Y(yaw) P(pitch)
// R(roll) and a point's coordinates in the turned camera are its transpose times the point.
Matrix world_to_camera(const Calibration &c) {
  const double ca = std::cos(radians(c.yaw)), sa = std::sin(radians(c.yaw));
  const double cb = std::cos(radians(c.pitch)), sb = std::sin(radians(c.pitch));
  const double cc = std::cos(radians(c.roll)), sc = std::sin(radians(c.roll));
  const Matrix yaw{{{ca, 0, sa}, {0, 1, 0}, {-sa, 0, ca}}};
  const Matrix pitch{{{1, 0, 0}, {0, cb, sb}, {0, -sb, cb}}};
  const Matrix roll{{{cc, sc, 0}, {-sc, cc, 0}, {0, 0, 1}}};
  // Rotation matrices are orthogonal, so the transpose of turned is its inverse.
  const Matrix turned = product(product(yaw, pitch), roll);
  Matrix transposed{};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) transposed[r][k] = turned[k][r];
  return transposed;
}

// The unturned camera looks toward the grid's plane: its viewing axis is +z or -z.
double facing(const Viewpoint &v) {
  // Flips z so that the unturned camera always views along +z in project and plane_homography;
  // merge_calibration refuses dz equal to grid_z.
  return v.grid_z >= v.calibration.dz ? 1.0 : -1.0;
}

double focal_pixels(const Viewpoint &v) {
  // The pinhole focal length, half the width over tan(hfov/2): a 640-pixel picture at hfov 60
  // gives 320 / tan(30°) ≈ 554.3.
  return (v.width / 2.0) / std::tan(radians(v.calibration.hfov) / 2);
}

std::string merge_one(const std::string &key, const json &value, Calibration *c) {
  static const std::pair<const char *, double Calibration::*> fields[] = {
      {"hfov", &Calibration::hfov}, {"dx", &Calibration::dx},   {"dy", &Calibration::dy},
      {"dz", &Calibration::dz},     {"yaw", &Calibration::yaw}, {"pitch", &Calibration::pitch},
      {"roll", &Calibration::roll}};
  for (const auto &[name, field] : fields) {
    if (key != name) continue;
    // is_number accepts integers and floats alike; a quoted "60" is refused.
    if (!value.is_number()) return "calibration " + key + " must be a number";
    const double v = value.get<double>();
    if (!std::isfinite(v)) return "calibration " + key + " must be finite";
    c->*field = v;
    return "";
  }
  // Reached only when the key matches none of the seven names.
  return "unknown calibration value '" + key + "' (hfov, dx, dy, dz, yaw, pitch, roll)";
}

}  // namespace

std::string merge_calibration(const std::string &object_text, double grid_z,
                              Calibration *calibration) {
  // With exceptions off, malformed text comes back as a discarded value instead of throwing.
  const json parsed = json::parse(object_text, nullptr, false);
  if (parsed.is_discarded()) return "the calibration is not JSON";
  if (!parsed.is_object()) return "the calibration must be a JSON object";
  // Every change goes into a copy, and *calibration is assigned only after all checks, so any
  // refusal leaves it as it was.
  Calibration merged = *calibration;
  for (const auto &[key, value] : parsed.items()) {
    if (std::string why = merge_one(key, value, &merged); !why.empty()) return why;
  }
  // Both ends are excluded: an hfov of 1 or 179 is refused. Values are already finite here.
  if (!(merged.hfov > 1 && merged.hfov < 179)) {
    return "calibration hfov must lie between 1 and 179 degrees";
  }
  // With the camera in the plane, the plane's depth facing(v) * (grid_z - dz) is zero and the
  // homography's third column vanishes.
  if (merged.dz == grid_z) return "calibration dz puts the camera in the map's plane";
  *calibration = merged;
  return "";
}

std::string calibration_json(const Calibration &c) {
  return json{{"hfov", c.hfov}, {"dx", c.dx},       {"dy", c.dy},    {"dz", c.dz},
              {"yaw", c.yaw},   {"pitch", c.pitch}, {"roll", c.roll}}
      .dump();
}

std::string read_calibration(const std::string &path, double grid_z, Calibration *calibration) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return "";  // written at the first change
    return "calibration file '" + path + "': " + std::strerror(errno);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (std::string why = merge_calibration(text.str(), grid_z, calibration); !why.empty()) {
    return "calibration file '" + path + "': " + why;
  }
  return "";
}

std::string write_calibration(const std::string &path, const Calibration &calibration) {
  // The whole file goes to path + ".new" first, and path is touched only by the rename.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << calibration_json(calibration) << '\n';
    out.flush();
    // The stream state is checked after the flush, so a failed write or flush shows up here.
    if (!out) return "cannot write the calibration to '" + temporary + "'";
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is copied before remove, which can change it.
    const std::string why = std::strerror(errno);
    std::remove(temporary.c_str());
    return "cannot replace the calibration file '" + path + "': " + why;
  }
  return "";
}

std::optional<Pixel> project(const Viewpoint &v, double x, double y, double z) {
  const Calibration &c = v.calibration;
  // The point relative to the camera, with z flipped by facing so the unturned view is along +z.
  const std::array<double, 3> p{x - c.dx, y - c.dy, facing(v) * (z - c.dz)};
  const Matrix m = world_to_camera(c);
  std::array<double, 3> q{};
  for (int r = 0; r < 3; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
  // This refuses points behind the camera and points in its own plane, where the depth is 0; the
  // !(> 0) form also refuses NaN.
  if (!(q[2] > 0)) return std::nullopt;
  const double f = focal_pixels(v);
  // Rows grow downward while y is up, hence the minus. Example: with default angles, width 640,
  // hfov 60 and grid_z 1, the point (0.5, 0, 1) lands at u = 320 + 554.3 × 0.5 ≈ 597.
  return Pixel{v.width / 2.0 + f * q[0] / q[2], v.height / 2.0 - f * q[1] / q[2]};
}

std::optional<std::array<double, 9>> plane_homography(const Viewpoint &v) {
  if (v.width <= 0 || v.height <= 0) return std::nullopt;
  const Calibration &c = v.calibration;
  const double f = focal_pixels(v);
  const Matrix k{{{f, 0, v.width / 2.0}, {0, -f, v.height / 2.0}, {0, 0, 1}}};
  // Maps (x, y, 1) on the plane z = grid_z to that point less the camera position, with z flipped
  // as in project; then H = K · rotation · plane.
  const Matrix plane{{{1, 0, -c.dx}, {0, 1, -c.dy}, {0, 0, facing(v) * (v.grid_z - c.dz)}}};
  const Matrix h = product(product(k, world_to_camera(c)), plane);
  std::array<double, 9> out{};
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) out[3 * r + col] = h[r][col];
  return out;
}

}  // namespace zelcamera
