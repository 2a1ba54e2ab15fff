/*
 * Writes one recording across numbered files. SplitSink passes frames to the current inner sink
 * until that sink holds file_frames. It then closes that file with the losses counted since the
 * previous close and takes over the next file, which a std::async task opened while the current
 * one filled. open must succeed before the first write. finish closes the last file, and a file
 * opened ahead but never used is finished and removed. files_ records each file's path, first
 * frame and frame count.
 */
#include "split.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "levels.h"

namespace zelrecord {
namespace {

// Subtracts field by field, so the running total minus what earlier files already took is the
// share of the file that closes now.
Losses operator-(const Losses &a, const Losses &b) {
  return {a.lost - b.lost, a.kernel_drops - b.kernel_drops, a.overflows - b.overflows,
          a.overwritten - b.overwritten};
}

}  // namespace

std::string numbered_name(const std::string &output, int number) {
  const size_t slash = output.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = output.rfind('.');
  // A dot that starts the name (".take") or sits in a folder's name is no extension.
  if (dot == std::string::npos || dot <= name_at) dot = output.size();
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%04d", number);
  // "rec/take.wav" with 3 finds the dot at 8, past name_at 4, and gives "rec/take-0003.wav". In
  // "a.b/take" the only dot is in the folder name, so the number goes at the end: "a.b/take-0003".
  // %04d pads to at least four digits, and numbers above 9999 give more.
  return output.substr(0, dot) + digits + output.substr(dot);
}

std::string check_split_folder(const std::string &output) {
  // Only the first numbered name is tried. Later names keep its length until number 9999.
  const std::filesystem::path first(numbered_name(output, 1));
  const std::string folder =
      first.has_parent_path() ? first.parent_path().string() : std::string(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "cannot record to '" + output + "': '" + folder + "' is not a folder";
  const std::string name = first.filename().string();
  errno = 0;
  // pathconf gives -1 both when there is no limit and when it fails, and either way the length
  // check below is skipped.
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest > 0 && static_cast<long>(name.size()) > longest) {
    return "cannot record to '" + output + "': the folder '" + folder +
           "' takes names of at most " + std::to_string(longest) +
           " bytes, and the first file's name '" + name + "' has " + std::to_string(name.size());
  }
  if (::access(folder.c_str(), W_OK) != 0)
    return "cannot record to '" + output + "': folder '" + folder + "': " + std::strerror(errno);
  return "";
}

SplitSink::SplitSink(SplitPlan plan, LossCount losses)
    : plan_(std::move(plan)), losses_(std::move(losses)) {}

SplitSink::~SplitSink() {
  discard_ahead();
}

bool SplitSink::open(std::string *error) {
  const std::string path = numbered_name(plan_.output, 1);
  current_ = open_sink(path, plan_.type, plan_.rate, error, 0);
  if (!current_) return false;
  files_.push_back({path, 0, 0});
  open_ahead();
  return true;
}

void SplitSink::note_start(double epoch_seconds) {
  start_time_ = epoch_seconds;
  started_ = true;
  if (current_) current_->note_start(epoch_seconds);
}

void SplitSink::note_losses(const Losses &losses) { total_ = losses; }

bool SplitSink::write(const unsigned char *data, int64_t frames, std::string *error) {
  while (frames > 0) {
    if (!current_) return false;
    // The switch happens before a write, not after one, so it takes place only when more frames
    // arrive. A recording that ends exactly on a file boundary leaves its unused opened-ahead file
    // to discard_ahead.
    if (files_.back().frames == plan_.file_frames && !next_file(error)) return false;
    const int64_t now = std::min(frames, plan_.file_frames - files_.back().frames);
    const bool ok = current_->write(data, now, error);
    // The frame count is taken from the inner sink even after a failed write, so files_ and
    // frames() count only the whole frames that sink kept.
    files_.back().frames = current_->frames();
    if (!ok) return false;
    data += now * kFrameBytes;
    frames -= now;
  }
  return true;
}

bool SplitSink::finish(std::string *error) {
  discard_ahead();
  if (!current_) return true;
  // The losses given to note_losses come first, then the callback. With neither, the file's share
  // is counted_ minus counted_, which is zero.
  const bool ok = close_current(total_ ? *total_ : losses_ ? losses_() : counted_, error);
  closed_frames_ += files_.back().frames;
  current_.reset();
  return ok;
}

int64_t SplitSink::frames() const {
  return closed_frames_ + (current_ ? current_->frames() : 0);
}

// The file that is full closes with its share of the losses, and the one opened ahead takes
// over at once; the one after it starts opening.
bool SplitSink::next_file(std::string *error) {
  // The closed file's frames join closed_frames_ even when closing fails, so frames() still counts
  // them after current_ is reset.
  const bool closed = close_current(losses_ ? losses_() : counted_, error);
  closed_frames_ += files_.back().frames;
  current_.reset();
  if (!closed) return false;
  if (!ahead_.valid()) {
    *error = "no file opened for frames past the end of the recording";
    return false;
  }
  Opened next = ahead_.get();
  if (!next.sink) {
    *error = next.error;
    return false;
  }
  // With file_frames 1000, a first file starting at 0 that holds 1000 frames makes the next start
  // at 1000. After note_start(T), that file's start time is T + 1000 / rate.
  const int64_t start = files_.back().start_frame + files_.back().frames;
  current_ = std::move(next.sink);
  files_.push_back({next.path, start, 0});
  if (started_) current_->note_start(start_time_ + static_cast<double>(start) / plan_.rate);
  open_ahead();
  return true;
}

bool SplitSink::close_current(const Losses &total, std::string *error) {
  current_->note_losses(total - counted_);
  counted_ = total;
  const bool ok = current_->finish(error);
  files_.back().frames = current_->frames();
  return ok;
}

void SplitSink::open_ahead() {
  // With a known total, no file is opened past its end. For a total of 2500 and file_frames 1000,
  // files starting at 1000 and 2000 are opened ahead, but none at 3000.
  const int64_t start = files_.back().start_frame + plan_.file_frames;
  if (plan_.total_frames > 0 && start >= plan_.total_frames) return;
  const int number = static_cast<int>(files_.size()) + 1;
  // The plan is captured by copy, so the task on its own thread reads none of this object's
  // members while the writing thread changes them.
  ahead_ = std::async(std::launch::async, [plan = plan_, number, start] {
    Opened opened;
    opened.path = numbered_name(plan.output, number);
    opened.sink = open_sink(opened.path, plan.type, plan.rate, &opened.error, start);
    return opened;
  });
}

// A file opened ahead that the recording ended before needing is no part of it.
void SplitSink::discard_ahead() {
  if (!ahead_.valid()) return;
  Opened unused = ahead_.get();
  if (!unused.sink) return;
  std::string ignored;
  // The sink is finished before its name is unlinked, so the file is closed before it goes.
  unused.sink->finish(&ignored);
  ::unlink(unused.path.c_str());
}

}  // namespace zelrecord
