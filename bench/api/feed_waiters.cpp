// The client of the feed's fan-out benchmark (feed_waiters_bench.sh): WAITERS kept-alive
// connections each hold GET /changes?wait=10m; then, ROUNDS times, one task is created and the
// time until every waiter has its whole answer is taken, and each waiter asks again from the
// cursor its answer gave, as a watcher does. One epoll loop drives them all, so what is measured
// is the service's fan-out and not the client's own cost per connection.
//
//   feed_waiters --socket PATH --service-pid PID [--waiters 1000] [--rounds 3] [--idle-seconds 10]
//
// Prints the service's CPU time while the waiters are held and nothing changes, then for the
// rounds: the latency of each answer from sending the create and from the first answer, the
// create's own latency, the service's CPU time per round and the answers that lack the change.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket;
  int servicePid = 0;
  int waiters = 1000;
  int rounds = 3;
  int idleSeconds = 10;
};

struct Waiter {
  int fd = -1;
  std::string in;
  std::string cursor;  // empty: from the newest change
  bool answered = false;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "feed_waiters: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--socket") {
      o.socket = value;
    } else if (key == "--service-pid") {
      o.servicePid = std::atoi(value);
    } else if (key == "--waiters") {
      o.waiters = std::atoi(value);
    } else if (key == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (key == "--idle-seconds") {
      o.idleSeconds = std::atoi(value);
    } else {
      std::fprintf(stderr, "feed_waiters: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.socket.empty() || o.servicePid <= 0 || o.waiters <= 0 || o.rounds <= 0) {
    std::fprintf(stderr, "usage: feed_waiters --socket PATH --service-pid PID [--waiters N] [--rounds N]\n");
    std::exit(2);
  }
  return o;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("connect");
  return fd;
}

void sendAll(int fd, const std::string& data) {
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) die("send");
}

// The length of the whole answer at the start of `in` (head and Content-Length body), or 0 while
// it is not all there.
std::size_t wholeAnswer(const std::string& in) {
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const std::size_t length = in.find("Content-Length: ");
  if (length == std::string::npos || length > headEnd) {
    std::fprintf(stderr, "feed_waiters: an answer without Content-Length: %s\n", in.substr(0, headEnd).c_str());
    std::exit(1);
  }
  const std::size_t size = headEnd + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
  return in.size() >= size ? size : 0;
}

// The answer's own cursor: the last member of its body.
std::string cursorOf(std::string_view answer) {
  const std::size_t at = answer.rfind("\"cursor\":");
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + 9;
  const std::size_t end = answer.find_first_not_of("0123456789", start);
  return std::string(answer.substr(start, end - start));
}

void ask(Waiter& waiter) {
  std::string target = "/changes?wait=10m";
  if (!waiter.cursor.empty()) target += "&after=" + waiter.cursor;
  sendAll(waiter.fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  waiter.in.clear();
  waiter.answered = false;
}

double serviceCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i >= 11) ticks += std::atol(field.c_str());  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load() {
  std::ifstream file("/proc/loadavg");
  std::string first;
  file >> first;
  return first;
}

double at(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) die("epoll_create1");
  std::vector<Waiter> waiters(static_cast<std::size_t>(o.waiters));
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    waiters[i].fd = connectTo(o.socket);
    epoll_event event{.events = EPOLLIN, .data = {.u64 = i}};
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, waiters[i].fd, &event) != 0) die("epoll_ctl");
    ask(waiters[i]);
  }
  // Time for the service to take in the requests and hold them: nothing answers them until a change.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idleBefore = serviceCpuSeconds(o.servicePid);
  const Clock::time_point idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
  const double idleCpu = serviceCpuSeconds(o.servicePid) - idleBefore;
  const double idleSpan = std::chrono::duration<double>(Clock::now() - idleStart).count();
  std::printf("%d idle waiters: the service used %.2f s of CPU over %.1f s (%.2f %% of a core; load %s)\n", o.waiters,
              idleCpu, idleSpan, 100 * idleCpu / idleSpan, load().c_str());

  const std::string body = R"({"cmd":["/bin/true"],"description":"feed bench","requestorId":"feed-bench"})";
  const std::string create =
      "POST /tasks HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::uint64_t creator = waiters.size();
  std::vector<double> fromCreate, fromFirst, creates, cpus;
  int wrong = 0;
  std::vector<epoll_event> events(256);
  for (int round = 0; round < o.rounds; ++round) {
    if (round > 0) {
      for (Waiter& waiter : waiters) ask(waiter);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const double cpuBefore = serviceCpuSeconds(o.servicePid);
    const Clock::time_point sent = Clock::now();
    const int creatorFd = connectTo(o.socket);
    epoll_event creatorEvent{.events = EPOLLIN, .data = {.u64 = creator}};
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, creatorFd, &creatorEvent) != 0) die("epoll_ctl");
    sendAll(creatorFd, create);
    std::size_t left = waiters.size() + 1;
    std::vector<Clock::time_point> answeredAt;
    answeredAt.reserve(waiters.size());
    while (left > 0) {
      const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 30000);
      if (ready < 0 && errno != EINTR) die("epoll_wait");
      if (ready == 0) {
        std::fprintf(stderr, "feed_waiters: %zu answers did not come within 30 s\n", left);
        return 1;
      }
      for (int e = 0; e < ready; ++e) {
        const std::uint64_t index = events[static_cast<std::size_t>(e)].data.u64;
        char buffer[65536];
        if (index == creator) {
          const ssize_t got = ::read(creatorFd, buffer, sizeof(buffer));
          if (got < 0) die("read (create)");
          if (got == 0) {  // the create's answer is whole once the service closes
            creates.push_back(msSince(sent, Clock::now()));
            ::close(creatorFd);
            --left;
          }
          continue;
        }
        Waiter& waiter = waiters[index];
        const ssize_t got = ::read(waiter.fd, buffer, sizeof(buffer));
        if (got <= 0) die("read (a waiter's connection ended)");
        waiter.in.append(buffer, static_cast<std::size_t>(got));
        const std::size_t size = wholeAnswer(waiter.in);
        if (size == 0 || waiter.answered) continue;
        const Clock::time_point now = Clock::now();
        waiter.answered = true;
        answeredAt.push_back(now);
        fromCreate.push_back(msSince(sent, now));
        const std::string_view answer(waiter.in.data(), size);
        wrong += answer.find("\"kind\":\"created\"") == std::string_view::npos;
        waiter.cursor = cursorOf(answer);
        --left;
      }
    }
    cpus.push_back(1000 * (serviceCpuSeconds(o.servicePid) - cpuBefore));
    const Clock::time_point first = *std::min_element(answeredAt.begin(), answeredAt.end());
    for (Clock::time_point t : answeredAt) fromFirst.push_back(msSince(first, t));
  }
  std::printf(
      "one create reaches %d waiters (%d rounds, %zu answers; load %s): from sending the create p50 %.1f ms, p99 "
      "%.1f ms; from the first waiter answered p50 %.1f ms, p99 %.1f ms; the create itself answered in p50 %.1f ms; "
      "CPU of the service for the create and the %d answers p50 %.0f ms; %d answers without the change\n",
      o.waiters, o.rounds, fromCreate.size(), load().c_str(), at(fromCreate, 0.5), at(fromCreate, 0.99),
      at(fromFirst, 0.5), at(fromFirst, 0.99), at(creates, 0.5), o.waiters, at(cpus, 0.5), wrong);
  return wrong == 0 ? 0 : 1;
}
