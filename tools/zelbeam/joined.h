// Several recordings, in the order given, as one: the files of a recording that zelrecord split,
// read so that the frames run on across the seams exactly as in the whole recording.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reader.h"

namespace zelbeam_cli {

// Frames [first, first + count) of one file.
struct FilePart {
  std::string path;
  uint64_t first = 0;
  uint64_t count = 0;
};

// The selection of the joined files: their shared rate and channels, and the runs of frames with
// no gap inside; a gap, which only HDF5 files' start_frame can show, separates two runs.
struct Joined {
  double rate = 0;
  int channels = 0;
  uint64_t frames = 0;  // selected frames over every run
  std::vector<std::vector<FilePart>> runs;
  int gaps = 0;             // gaps between the files, inside the selection or not
  uint64_t gap_frames = 0;  // frames missing in them
};

// Looks at every file and selects from the frames they hold together (a gap counts for nothing).
// Files of different rates or channel counts, or whose start_frame shows an overlap or, unless
// `allow_gaps`, a gap, are refused: "" on success, else a one-line reason naming the files.
std::string join_recordings(const std::vector<std::string> &paths, const Selection &selection,
                            bool allow_gaps, Joined *out);

// One run as one source of frames, its files opened one after the other.
std::unique_ptr<FrameSource> open_run(const Joined &joined, size_t run, double raw_rate);

}  // namespace zelbeam_cli
