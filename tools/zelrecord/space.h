// Free space on the file system that takes a recording, told as recording time.
#pragma once

#include <cstdint>
#include <string>

namespace zelrecord {

// The folder a file of this name goes to.
std::string folder_of(const std::string &path);

// Bytes that an unprivileged writer may still fill on the file system of `folder`; -1 when it
// cannot be told.
int64_t free_bytes(const std::string &folder);

// "" when `free` bytes hold `frames` frames of `frame_bytes` each, else the shortfall as
// "in 'FOLDER', 8.0 MB free holds only 00:00:43.6 of this recording".
std::string shortfall_text(int64_t free, const std::string &folder, int frame_bytes, int rate,
                           int64_t frames);

// The shortfall of the file system of `folder` now, as above.
std::string space_warning(const std::string &folder, int frame_bytes, int rate, int64_t frames);

}  // namespace zelrecord
