#include "tool_main.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>

namespace zeltool {

int settle_command_line(const char *program, const std::string &why, bool help,
                        std::string (*usage)()) {
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, why.c_str(),
                 program);
    return 2;
  }
  if (!help) return -1;
  std::fputs(usage().c_str(), stdout);
  return 0;
}

bool version_asked(const std::vector<std::string> &args) {
  for (const std::string &arg : args) {
    if (arg == "--") return false;
    if (arg == "--version") return true;
  }
  return false;
}

int print_version(const char *program,
                  std::initializer_list<std::pair<const char *, const char *>> libraries) {
  std::string line = std::string(program) + " " + ZEL_VERSION_TEXT;
  const char *separator = " (";
  for (const auto &[name, version] : libraries) {
    line += std::string(separator) + name + " " + version;
    separator = ", ";
  }
  if (libraries.size() > 0) line += ")";
  std::puts(line.c_str());
  return 0;
}

namespace {

// The thread that blocked the stop signals to wait for them.
std::atomic<pthread_t> stop_waiter;

void hand_to_waiter(int sig) {
  pthread_kill(stop_waiter.load(), sig);
}

}  // namespace

sigset_t block_stop_signals(std::initializer_list<int> also) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t blocked = stop;
  for (int signal : also) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Threads a library started before main (OpenBLAS starts its workers as it loads) do not
  // block these signals, and one of them could take a stop signal and end the process on the
  // spot. A stop signal that lands there is handed to this thread, which waits for it.
  stop_waiter.store(pthread_self());
  struct sigaction forward {};
  forward.sa_handler = hand_to_waiter;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  return stop;
}

}  // namespace zeltool
