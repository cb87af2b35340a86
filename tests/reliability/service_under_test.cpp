/*
 * Runs the kestrane binary as a child process and speaks HTTP to it over a local socket. Start
 * passes the same data directory, socket and configuration each time, so state survives from run
 * to run, while runs_ numbers the log files. Kill, WaitExit and Hangup end a run and clear child_,
 * which running() reports. WaitReady polls through Request, which opens its own connection per
 * call and reads only the socket path.
 */
#include "reliability/service_under_test.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestrane::testing {

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ServiceUnderTest::ServiceUnderTest(const std::string& dir, const std::string& toolsDir, const std::string& configExtra)
    : dir_(dir), data_(dir + "/data"), socket_(dir + "/api.sock"), config_(dir + "/kestrane.yml") {
  ::chmod(dir.c_str(), 0755);  // units of real systemd run as lumoadm and read their input here
  // The temporary stream closes at the end of this statement, so the configuration is fully
  // written before Start hands over its path.
  std::ofstream(config_) << "tools: {dir: " << toolsDir << "}\n"
                         << "timeouts: {process: {stop: 2s, probePeriod: 1s}, gc: {cleanupPeriod: 2s}}\n"
                         << configExtra;
}

ServiceUnderTest::~ServiceUnderTest() {
  if (child_) Kill();
}

bool ServiceUnderTest::Start(const std::string& busAddress) {
  // Counted before the launch because the log name needs the number; a failed start uses one up
  // too, and its missing log reads as empty.
  ++runs_;
  auto child = ChildProcess::Start(
      {KESTRANE_BINARY, "-data", data_, "-socket", socket_, "-config", config_, "-log", LogPath(runs_), "-v", "DEBUG"},
      {.extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}});
  if (!child) {
    ADD_FAILURE() << "cannot start kestrane: " << child.error().message;
    return false;
  }
  child_.emplace(std::move(*child));
  return true;
}

bool ServiceUnderTest::Kill() {
  if (!child_) return false;
  child_->Signal(SIGKILL);
  (void)child_->Wait(std::chrono::seconds(30));
  child_.reset();
  return true;
}

ProcessResult ServiceUnderTest::WaitExit(std::chrono::milliseconds deadline) {
  if (!child_) return ProcessResult{};
  ProcessResult result = child_->Wait(deadline);
  // Cleared whatever the wait returned, so only the result tells the caller how the run ended.
  child_.reset();
  return result;
}

ProcessResult ServiceUnderTest::Hangup() {
  if (!child_) return ProcessResult{};
  child_->Signal(SIGHUP);
  return WaitExit(std::chrono::seconds(60));
}

bool ServiceUnderTest::WaitReady(std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The clock is read only between attempts: a request under way at the deadline is still finished
  // and may still yield true.
  while (std::chrono::steady_clock::now() < until) {
    auto answer = Request("GET", "/tasks");
    if (answer && answer->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<HttpAnswer> ServiceUnderTest::Request(const std::string& method, const std::string& target,
                                                    const std::string& body) const {
  HttpClient client(socket_);
  if (!client.connected()) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (method == "POST") {
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    // Sent for an empty POST as well, as "Content-Length: 0", so that the end of the request is
    // clear. Other methods send no length, so pass `body` only with POST.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!client.Send(request)) return std::nullopt;
  return client.Read(false, std::chrono::seconds(30));
}

std::string ServiceUnderTest::LogPath(int n) const { return dir_ + "/kestrane-" + std::to_string(n) + ".log"; }

std::string ServiceUnderTest::Log(int n) const { return ReadWhole(LogPath(n)); }

std::string ServiceUnderTest::GrepLogs(const std::string& needle, std::size_t max) const {
  std::string out;
  std::size_t found = 0;
  // Oldest run first, with `max` shared by all runs: early matches can use it up before later logs
  // are read.
  for (int n = 1; n <= runs_ && found < max; ++n) {
    std::istringstream lines(Log(n));
    std::string line;
    while (std::getline(lines, line) && found < max) {
      if (line.find(needle) == std::string::npos) continue;
      out += "[run " + std::to_string(n) + "] " + line + "\n";
      ++found;
    }
  }
  return out;
}

}  // namespace kestrane::testing
