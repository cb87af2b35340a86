#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace kestrane::logger {

Logger Err("ERROR");
Logger Warn("WARNING");
Logger Info("INFO");
Logger Debug("DEBUG");

namespace {

// The one destination of all four loggers. The mutex keeps a line that the descriptor takes
// only in part (a pipe, a signal) whole against lines of other threads.
struct Destination {
  Mutex mutex;
  int fd GUARDED_BY(mutex) = STDERR_FILENO;
};
Destination destination;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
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
  MutexLock lock(destination.mutex);
  writeAll(destination.fd, line);
}

void Logger::exitNow() { std::_Exit(1); }

void SetDestination(int fd) {
  MutexLock lock(destination.mutex);
  destination.fd = fd;
}

Status Init(std::string_view level, const std::string& path) {
  if (path == "stderr") {
    SetDestination(STDERR_FILENO);
  } else {
    // Kept open for the life of the process.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return Fail(SystemError("open " + path, errno, ErrorKind::kFile));
    SetDestination(fd);
  }
  SetLevel(level);
  return {};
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
