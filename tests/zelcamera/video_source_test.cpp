// The picture source through GStreamer, with its test sources: the size and rate it hands on,
// and what it says and does when the source cannot be parsed, is absent, ends or goes quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "video.h"

namespace zelcamera {
namespace {

using std::chrono::milliseconds;

// Polls `condition` every 50 ms for up to `seconds`.
template <class F>
bool eventually(F condition, double seconds) {
  // The deadline is fixed once, and the seconds are cut to whole milliseconds, so 0.0005 becomes 0
  // ms and the loop body never runs.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // One last check after the deadline, so a condition that turns true during the final 50 ms sleep
  // still counts; with a zero timeout this is the only check.
  return condition();
}

TEST(VideoSource, UnparsableDescriptionsAreRefusedWithGStreamersReason) {
  // check_video_source returns an empty string when it accepts a description, otherwise the
  // reason, and for an unknown element that reason names it.
  EXPECT_NE(check_video_source("zelnosuchsource").find("zelnosuchsource"), std::string::npos);
  EXPECT_NE(check_video_source("videotestsrc !"), "");
  EXPECT_NE(check_video_source("videotestsrc ! fakesink"), "");  // nothing after a sink
  // A description that ends in a filter rather than a sink is accepted, unlike the fakesink case
  // above.
  EXPECT_EQ(check_video_source("videotestsrc ! videoflip method=clockwise"), "");
}

TEST(VideoSource, WidePicturesAreScaledTo1280KeepingTheirShapeAtMost30ASecond) {
  Video video(
      "videotestsrc is-live=true pattern=black ! "
      "video/x-raw,width=1600,height=1200,framerate=60/1",
      nullptr);
  video.start();
  // Waits up to 20 s for the first frame before timing starts, so pipeline startup does not count
  // toward the measured rate.
  ASSERT_TRUE(eventually([&] { return video.state().frames > 0; }, 20));
  const auto first = std::chrono::steady_clock::now();
  const uint64_t before = video.state().frames;
  std::this_thread::sleep_for(milliseconds(2000));
  const VideoState s = video.state();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  // 1600×1200 scaled to width 1280 keeps 4:3: 1200 × 1280 / 1600 = 960.
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 960);
  EXPECT_EQ(s.state, "playing");
  // The source offers 60 a second; allowing 31 rather than 30 leaves one frame of slack per
  // measured second.
  EXPECT_LE((s.frames - before) / seconds, 31.0);
  const auto frame = video.latest();
  ASSERT_TRUE(frame);
  // A picture is a header of kPictureHeaderBytes beginning "ZJPG", then the JPEG bytes; at least
  // two bytes past the header are needed for the SOI check below.
  ASSERT_GT(frame->frame.size(), kPictureHeaderBytes + 2);
  EXPECT_EQ(frame->frame.substr(0, 4), "ZJPG");
  EXPECT_EQ(static_cast<unsigned char>(frame->frame[kPictureHeaderBytes]), 0xff);  // JPEG SOI
  EXPECT_EQ(static_cast<unsigned char>(frame->frame[kPictureHeaderBytes + 1]), 0xd8);
  video.stop();
}

TEST(VideoSource, AbsentDeviceIsLostWithItsNameAndTriedAgain) {
  std::vector<std::string> said;
  std::mutex lock;
  // The callback can run on the video's own thread while the test reads `said`, so both sides take
  // the mutex.
  Video video("v4l2src device=/dev/zelcamera-absent", [&](const std::string &text) {
    const std::lock_guard<std::mutex> guard(lock);
    said.push_back(text);
  });
  video.start();
  ASSERT_TRUE(eventually([&] { return video.state().state == "lost"; }, 5));
  EXPECT_NE(video.state().reason.find("/dev/zelcamera-absent"), std::string::npos)
      << video.state().reason;
  std::this_thread::sleep_for(milliseconds(2500));  // two more tries, said once
  video.stop();
  const std::lock_guard<std::mutex> guard(lock);
  // However many tries fail, the loss is reported through the callback just once.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("video lost: ", 0), 0u) << said[0];
}

TEST(VideoSource, SourceThatEndsIsPlayedAgain) {
  Video video("videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=30/1",
              nullptr);
  video.start();
  // 75 buffers at 30 a second end after 2.5 s, so more than 80 frames shows the source was started
  // again after it ended.
  EXPECT_TRUE(eventually([&] { return video.state().frames > 80; }, 8)) << video.state().frames;
  EXPECT_EQ(video.state().state, "playing");
  video.stop();
}

TEST(VideoSource, SourceThatGoesQuietIsLost) {
  Video video("tcpserversrc host=127.0.0.1 port=0 ! jpegdec", nullptr);  // no one ever sends
  video.start();
  // The quiet source must be declared lost within 6 s, with a reason mentioning the missing
  // picture.
  ASSERT_TRUE(eventually([&] { return video.state().state == "lost"; }, 6));
  EXPECT_NE(video.state().reason.find("no picture"), std::string::npos) << video.state().reason;
  video.stop();
}

}  // namespace
}  // namespace zelcamera
