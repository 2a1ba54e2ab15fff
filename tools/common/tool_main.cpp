#include "tool_main.h"

#include <pthread.h>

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

sigset_t block_stop_signals(std::initializer_list<int> also) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t blocked = stop;
  for (int signal : also) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  return stop;
}

}  // namespace zeltool
