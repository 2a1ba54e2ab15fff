// The tools' stop signals: one that lands on a thread which never blocked it (as the workers a
// library starts while it loads, before main, do) still reaches the thread that waits for it,
// and does not end the process on the spot.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "tool_main.h"

namespace {

// In the child: a thread started before the signals are blocked, then the wait for a stop
// signal sent to that thread alone. 0 when the waiter got it.
[[noreturn]] void wait_for_a_signal_sent_elsewhere() {
  std::atomic<bool> started{false};
  std::atomic<pthread_t> other{};
  std::thread early([&] {
    other.store(pthread_self());
    started.store(true);
    for (;;) pause();
  });
  while (!started.load()) std::this_thread::yield();
  const sigset_t stop = zeltool::block_stop_signals();
  pthread_kill(other.load(), SIGINT);
  const timespec limit{5, 0};
  const int got = sigtimedwait(&stop, nullptr, &limit);
  _exit(got == SIGINT ? 0 : 1);
}

TEST(StopSignals, OneLandingOnAnEarlierThreadReachesTheWaiter) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) wait_for_a_signal_sent_elsewhere();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
