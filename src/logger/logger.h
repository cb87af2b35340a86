// The four leveled loggers Err, Warn, Info and Debug and their one destination.
// Init and SetLevel run on the main thread during start-up only; afterwards any thread logs,
// each line handed to the destination whole in one write(2) under the destination's one
// mutex, so lines never interleave.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace kestrane::logger {

// One leveled line logger. A silenced logger returns before formatting its arguments.
class Logger {
 public:
  explicit Logger(std::string_view levelName) : prefix_(std::string(levelName) + " ") {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled()) return;
    write(fmt::vformat(format, fmt::make_format_args(args...)));
  }

  // Writes the line even when silenced, then ends the process with exit status 1 at once.
  // Only main (start-up failures) and the threads that own the bus and the server use it.
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::vformat(format, fmt::make_format_args(args...)));
    exitNow();
  }

  // Writes a message that is already formatted.
  void Print(std::string_view message) {
    if (enabled()) write(message);
  }

 private:
  friend void SetLevel(std::string_view level);
  friend void SetDestination(int fd);

  void write(std::string_view message);
  [[noreturn]] static void exitNow();

  const std::string prefix_;
  std::atomic<bool> enabled_{true};
};

extern Logger Err;
extern Logger Warn;
extern Logger Info;
extern Logger Debug;

// Chooses the destination ("stderr", or a file opened for appending, created with mode 0640)
// and applies `level`. Returns the system's error when the file cannot be opened; the
// destination and the level are then unchanged.
[[nodiscard]] Status Init(std::string_view level, const std::string& path);

// Enables the loggers from ERROR down to the named level (case-insensitive); an unknown name
// enables all four and is reported through Err.
void SetLevel(std::string_view level);

// Points all four loggers at an open descriptor (not owned). Start-up and tests only.
void SetDestination(int fd);

// "2024/03/10 11:21:07": the local date and time of a log line.
std::string FormatLineTime();

}  // namespace kestrane::logger
