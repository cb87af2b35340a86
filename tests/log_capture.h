// Points the four loggers at a temporary file for one test and gives back what was written.
// Test-only; construct and use on the test's main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "logger/logger.h"
#include "test_util.h"

namespace kestrane::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* level = "DEBUG") {
    path_ = dir_.str() + "/log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    logger::SetDestination(fd_);
    logger::SetLevel(level);
  }
  ~LogCapture() {
    logger::SetDestination(STDERR_FILENO);
    logger::SetLevel("INFO");
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The messages logged so far, each without its level word and time ("INFO 2024/03/10 11:21:07 ").
  std::string messages() const {
    std::istringstream lines(text());
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      auto first = line.find(' ');
      auto time = first == std::string::npos ? first : line.find(' ', line.find(' ', first + 1) + 1);
      out += (time == std::string::npos ? line : line.substr(0, first) + " " + line.substr(time + 1)) + "\n";
    }
    return out;
  }

  // Waits until `part` is among the messages, woken by each write to the log; false when it is
  // not there within `limit`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    // Watched before the first look, so that a write between the look and the wait still wakes it.
    if (watch < 0 || ::inotify_add_watch(watch, path_.c_str(), IN_MODIFY) < 0) {
      if (watch >= 0) ::close(watch);
      return messages().find(part) != std::string::npos;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = false;
    while (!(found = messages().find(part) != std::string::npos)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd written{watch, POLLIN, 0};
      if (::poll(&written, 1, static_cast<int>(left.count())) == 1) {
        char events[4096];
        [[maybe_unused]] const ssize_t drained = ::read(watch, events, sizeof(events));
      }
    }
    ::close(watch);
    return found;
  }

  void clear() { [[maybe_unused]] int rc = ::ftruncate(fd_, 0); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace kestrane::testing
