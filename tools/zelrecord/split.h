// A recording in consecutive files of at most a given number of frames: OUTPUT's name numbered
// -0001, -0002, ... before the extension. The frames run on from one file into the next with none
// lost, repeated or reordered, and each file is complete as soon as it is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sink.h"

namespace zelrecord {

// "take.wav", 3 -> "take-0003.wav"; a name without an extension takes the number at its end.
std::string numbered_name(const std::string &output, int number);

// "" when the folder of OUTPUT exists, can be written and takes the numbered names, else a
// one-line reason.
std::string check_split_folder(const std::string &output);

struct SplitPlan {
  std::string output;  // the name the files are numbered after
  FileType type = FileType::raw;
  int rate = 44100;
  int64_t file_frames = 0;   // frames per file, the last file holding what is left
  int64_t total_frames = 0;  // the recording's length when known, else 0
};

struct SplitFile {
  std::string path;
  int64_t start_frame = 0;  // the index of its first frame in the recording
  int64_t frames = 0;
};

class SplitSink : public Sink {
 public:
  // Losses of the recording so far, called on the writing thread when a file closes, so that each
  // file keeps the losses counted while it was open.
  using LossCount = std::function<Losses()>;

  SplitSink(SplitPlan plan, LossCount losses);
  ~SplitSink() override;
  SplitSink(const SplitSink &) = delete;
  SplitSink &operator=(const SplitSink &) = delete;

  // Opens the first file and starts opening the second; false with a one-line reason.
  bool open(std::string *error);

  void note_start(double epoch_seconds) override;
  void note_losses(const Losses &losses) override;
  bool write(const unsigned char *data, int64_t frames, std::string *error) override;
  bool finish(std::string *error) override;
  int64_t frames() const override;

  // The files written, in order; read on the writing thread or after the writing ended.
  const std::vector<SplitFile> &files() const { return files_; }

 private:
  struct Opened {
    std::unique_ptr<Sink> sink;
    std::string path;
    std::string error;
  };

  bool next_file(std::string *error);
  void open_ahead();
  void discard_ahead();
  bool close_current(const Losses &total, std::string *error);

  SplitPlan plan_;
  LossCount losses_;
  std::unique_ptr<Sink> current_;
  std::future<Opened> ahead_;  // the next file, opened on its own thread while this one fills
  std::vector<SplitFile> files_;
  Losses counted_;  // the losses already given to closed files
  std::optional<Losses> total_;  // the recording's losses once it is over
  int64_t closed_frames_ = 0;
  double start_time_ = 0;
  bool started_ = false;
};

}  // namespace zelrecord
