#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/error.h"

namespace kestrane::logger {

Logger Err("ERROR");
Logger Warn("WARNING");
Logger Info("INFO");
Logger Debug("DEBUG");

namespace {

// Written during start-up only, before any other thread exists.
int destination = STDERR_FILENO;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string FormatLineTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void Logger::write(std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  line += prefix_;
  line += FormatLineTime();
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mutex_);
  writeAll(destination, line);
}

void Logger::exitNow() { std::_Exit(1); }

void SetDestination(int fd) { destination = fd; }

void Init(std::string_view level, const std::string& path) {
  if (path == "stderr") {
    SetDestination(STDERR_FILENO);
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      Error error = SystemError("open " + path, errno);
      writeAll(STDERR_FILENO,
               fmt::format("{} Cannot open '{}' log for writing: {}\n", FormatLineTime(), path, error.text()));
      std::_Exit(1);
    }
    SetDestination(fd);
  }
  SetLevel(level);
}

void SetLevel(std::string_view level) {
  const std::string wanted = upper(level);
  bool writing = true;
  Logger* ordered[] = {&Err, &Warn, &Info, &Debug};
  const char* names[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
  for (int i = 0; i < 4; i++) {
    ordered[i]->enabled_.store(writing, std::memory_order_relaxed);
    if (wanted == names[i]) writing = false;
  }
  if (writing) Err("Configured log level '{}' is invalid, ignoring", level);
}

}  // namespace kestrane::logger
