// The newest frame of a stream whose frames carry a rising `sequence`: kept for senders that
// wait for one newer than the last they sent, with how many came in the last second.
#ifndef ZELCAMERA_NEWEST_H
#define ZELCAMERA_NEWEST_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelcamera {

template <class Frame>
class Newest {
 public:
  // Keeps `frame`, made at steady seconds `now`, and wakes the waiters.
  void publish(std::shared_ptr<const Frame> frame, double now) {
    const std::lock_guard<std::mutex> guard(lock_);
    latest_ = std::move(frame);
    times_.push_back(now);
    std::erase_if(times_, [&](double t) { return now - t > 1.0; });
    cv_.notify_all();
  }

  // Null before the first frame.
  std::shared_ptr<const Frame> latest() {
    const std::lock_guard<std::mutex> guard(lock_);
    return latest_;
  }

  // A frame newer than `sequence`, or null once `cancelled` or `stopped`.
  std::shared_ptr<const Frame> wait_newer(uint64_t sequence, const std::atomic<bool> &cancelled,
                                          const std::atomic<bool> &stopped) {
    std::unique_lock<std::mutex> lock(lock_);
    cv_.wait(lock, [&] {
      return cancelled.load() || stopped.load() || (latest_ && latest_->sequence > sequence);
    });
    if (cancelled.load() || stopped.load()) return nullptr;
    return latest_;
  }

  // Wakes every wait_newer so that it looks at its flags. Taking the lock orders the wake-up
  // after a waiter's check of them.
  void wake() {
    const std::lock_guard<std::mutex> guard(lock_);
    cv_.notify_all();
  }

  // Frames published within the second before `now`.
  double per_second(double now) {
    const std::lock_guard<std::mutex> guard(lock_);
    return static_cast<double>(
        std::count_if(times_.begin(), times_.end(), [&](double t) { return now - t <= 1.0; }));
  }

 private:
  std::mutex lock_;  // guards what follows
  std::condition_variable cv_;
  std::shared_ptr<const Frame> latest_;
  std::vector<double> times_;  // steady seconds of the frames of the last second
};

}  // namespace zelcamera

#endif
