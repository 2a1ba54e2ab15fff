/*
 * Surveys each input file through open_recording and checks every neighbouring pair: rate and
 * channels must match, and where both files report a start_frame there may be no overlap and,
 * unless allowed, no gap. It then maps the selection's seconds onto the recorded frames laid end
 * to end. join_recordings splits each file's share of the selection into runs, starting a new run
 * after every gap. open_run wraps one run in RunSource, which opens the run's files one at a time
 * as each is read out. open_run reads the runs that join_recordings filled in, so it needs a
 * Joined that join_recordings has returned "" for.
 */
#include "joined.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace zelbeam_cli {
namespace {

// What the survey of one file found.
struct FileFacts {
  std::string path;
  double rate = 0;
  int channels = 0;
  uint64_t frames = 0;
  // -1 means the file does not say where it sits in the recording. check_seam then skips its
  // overlap and gap tests, and join_recordings never sees a gap before or after it.
  int64_t start_frame = -1;
};

std::string quoted(const std::string &path) {
  return "'" + path + "'";
}

std::string rate_text(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g Hz", rate);
  return text;
}

// "" when `next` may follow `prev` in one recording; a gap is counted into *out.
std::string check_seam(const FileFacts &prev, const FileFacts &next, bool allow_gaps, Joined *out) {
  if (next.rate != prev.rate)
    return quoted(next.path) + " is at " + rate_text(next.rate) + ", " + quoted(prev.path) +
           " at " + rate_text(prev.rate) + ": the files of one recording share their rate";
  if (next.channels != prev.channels)
    return quoted(next.path) + " has " + std::to_string(next.channels) + " channels, " +
           quoted(prev.path) + " " + std::to_string(prev.channels) +
           ": the files of one recording share their channels";
  // Without both start frames only rate and channels can be compared, so the two files are taken
  // to run on with no gap.
  if (prev.start_frame < 0 || next.start_frame < 0) return "";
  // Example: prev starts at 1000 with 500 frames, so end is 1500. A next file at 1400 overlaps it,
  // while one at 1600 leaves a gap of 100 frames.
  const int64_t end = prev.start_frame + static_cast<int64_t>(prev.frames);
  if (next.start_frame < end)
    return quoted(next.path) + " starts at frame " + std::to_string(next.start_frame) +
           " of the recording, before " + quoted(prev.path) + " ends at frame " +
           std::to_string(end) + ": the files overlap";
  if (next.start_frame > end) {
    const int64_t gap = next.start_frame - end;
    if (!allow_gaps)
      return quoted(next.path) + " starts at frame " + std::to_string(next.start_frame) +
             " of the recording, " + quoted(prev.path) + " ends at frame " + std::to_string(end) +
             ": a gap of " + std::to_string(gap) + " frames (--allow-gaps maps across it)";
    // Gaps are counted for every seam, before any selection is made, so gaps outside the selection
    // count too.
    ++out->gaps;
    out->gap_frames += static_cast<uint64_t>(gap);
  }
  return "";
}

// Opens the whole file, with a Selection that sets only raw_rate, just to read its facts. The
// source is closed again when survey returns.
std::string survey(const std::string &path, double raw_rate, FileFacts *facts) {
  std::string why;
  Selection whole;
  whole.raw_rate = raw_rate;
  std::unique_ptr<FrameSource> source = open_recording(path, whole, &why);
  if (!source) return why;
  *facts = {path, source->rate(), source->channels(), source->frames(), source->start_frame()};
  return "";
}

// The seconds of the selection as frames of the joined whole.
void select_frames(const Selection &s, double rate, uint64_t total, uint64_t *first,
                   uint64_t *count) {
  *first = static_cast<uint64_t>(std::max(0.0, std::round(s.start_s * rate)));
  *count = *first < total ? total - *first : 0;
  // Example at 48000 Hz: start 2.5 s gives first 120000, and with total 200000 the count is 80000.
  // Adding duration 1 s cuts the count to 48000. A duration of zero or less keeps the count up to
  // the end, and any positive duration yields at least one frame.
  if (s.duration_s > 0)
    *count = std::min<uint64_t>(
        *count, static_cast<uint64_t>(std::max(1.0, std::round(s.duration_s * rate))));
}

// Frames of the whole read one file after the other, within one run.
class RunSource : public FrameSource {
 public:
  RunSource(const Joined &joined, size_t run, double raw_rate)
      : parts_(joined.runs[run]),
        rate_(joined.rate),
        channels_(joined.channels),
        raw_rate_(raw_rate) {
    // frames_ is the sum of this run's parts only, not the whole selection.
    for (const FilePart &p : parts_) frames_ += p.count;
  }

  double rate() const override { return rate_; }
  int channels() const override { return channels_; }
  uint64_t frames() const override { return frames_; }

  // Each read stays within one file, so that a failure names the file it came from.
  size_t read(float *out, size_t capacity, std::string *why) override {
    for (;;) {
      // A read of 0 with no error means the current part is used up. It is dropped and the next
      // part is opened on the next pass.
      if (current_) {
        const size_t got = current_->read(out, capacity, why);
        if (got > 0 || !why->empty()) return got;
        current_.reset();
      }
      // 0 with an empty why is the end of the run; a failed open returns 0 with why set.
      if (next_ == parts_.size()) return 0;
      const FilePart &part = parts_[next_++];
      Selection s;
      s.raw_rate = raw_rate_;
      // Parts are opened by frames, not seconds, so the exact first and count worked out by
      // join_recordings are read.
      s.first_frame = static_cast<int64_t>(part.first);
      s.frame_count = part.count;
      current_ = open_recording(part.path, s, why);
      if (!current_) return 0;
    }
  }

 private:
  std::vector<FilePart> parts_;
  double rate_;
  int channels_;
  double raw_rate_;
  uint64_t frames_ = 0;
  // Index into parts_ of the next file to open.
  size_t next_ = 0;
  std::unique_ptr<FrameSource> current_;
};

}  // namespace

std::string join_recordings(const std::vector<std::string> &paths, const Selection &selection,
                            bool allow_gaps, Joined *out) {
  *out = Joined{};
  std::vector<FileFacts> files(paths.size());
  uint64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The first file or seam that fails ends the join with its reason.
    if (std::string why = survey(paths[i], selection.raw_rate, &files[i]); !why.empty()) return why;
    if (i > 0) {
      if (std::string why = check_seam(files[i - 1], files[i], allow_gaps, out); !why.empty())
        return why;
    }
    // total counts only recorded frames, so the selection's seconds skip over any gap.
    total += files[i].frames;
  }
  // The first file's rate and channels stand for all of them, because check_seam has matched each
  // file to the one before it.
  out->rate = files.front().rate;
  out->channels = files.front().channels;
  uint64_t first = 0, count = 0;
  select_frames(selection, out->rate, total, &first, &count);
  // The count is zero only when first is at or past total, since a positive duration keeps at
  // least one frame.
  if (count == 0) {
    char why[160];
    std::snprintf(why, sizeof why, "--start %g s is past the end of the recording (%.3f s)",
                  selection.start_s, static_cast<double>(total) / out->rate);
    return why;
  }
  out->frames = count;
  // Each file's share of [first, first + count); a gap before a file starts a new run.
  uint64_t at = 0;
  bool run_open = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileFacts &f = files[i];
    const bool gap_before =
        i > 0 && f.start_frame >= 0 && files[i - 1].start_frame >= 0 &&
        f.start_frame > files[i - 1].start_frame + static_cast<int64_t>(files[i - 1].frames);
    if (gap_before) run_open = false;
    // Example with three files of 1000 frames and first=1500, count=1000. File 0 has lo 1500 and
    // hi 1000, so it adds nothing. File 1 adds frames 500..999 (first 500, count 500). File 2 adds
    // frames 0..499.
    const uint64_t lo = std::max(at, first), hi = std::min(at + f.frames, first + count);
    if (lo < hi) {
      // A gap closes the open run even when the file after it adds nothing.
      if (!run_open) out->runs.emplace_back();
      run_open = true;
      out->runs.back().push_back({f.path, lo - at, hi - lo});
    }
    at += f.frames;
  }
  return "";
}

std::unique_ptr<FrameSource> open_run(const Joined &joined, size_t run, double raw_rate) {
  return std::make_unique<RunSource>(joined, run, raw_rate);
}

}  // namespace zelbeam_cli
