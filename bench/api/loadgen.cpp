// HTTP/1.1 load generator over a UNIX socket: N kept-alive connections driven by one epoll loop,
// each with one request in flight, until a fixed number of requests has been answered. Prints
// requests per second and the p50/p99 latency of the measured requests (after a warm-up).
//
//   loadgen --socket PATH [--target /tasks/1] [--method GET] [--body TEXT]
//           [--connections 16] [--requests 100000] [--warmup 2000] [--time-limit 60]
//           [--idle 2000 --report-pid PID] [--duration SECONDS]
// --idle opens that many extra connections first, each served one request and then left idle
// (kept alive) for the whole run; --report-pid prints that process's resident memory and
// thread count with them open. --duration runs for that long instead of a number of requests
// (the report is over the answers that came). Answer bodies are counted, not kept, so that
// large answers on many connections cost the generator no memory.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket;
  std::string method = "GET";
  std::string target = "/tasks/1";
  std::string body;
  int connections = 16;
  long requests = 100000;
  long warmup = 2000;
  int timeLimitSeconds = 60;
  int idle = 0;
  int reportPid = 0;
  int durationSeconds = 0;
};

struct Connection {
  int fd = -1;
  std::string in;            // the head of the answer being read
  std::size_t bodyLeft = 0;  // body bytes of that answer still to come, once its head is in
  bool inBody = false;
  Clock::time_point sentAt;
  bool busy = false;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--socket")
      o.socket = v;
    else if (k == "--method")
      o.method = v;
    else if (k == "--target")
      o.target = v;
    else if (k == "--body")
      o.body = v;
    else if (k == "--connections")
      o.connections = std::atoi(v.c_str());
    else if (k == "--requests")
      o.requests = std::atol(v.c_str());
    else if (k == "--warmup")
      o.warmup = std::atol(v.c_str());
    else if (k == "--time-limit")
      o.timeLimitSeconds = std::atoi(v.c_str());
    else if (k == "--idle")
      o.idle = std::atoi(v.c_str());
    else if (k == "--duration")
      o.durationSeconds = std::atoi(v.c_str());
    else if (k == "--report-pid")
      o.reportPid = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "loadgen: unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.socket.empty() || o.connections <= 0 || o.requests <= 0) {
    std::fprintf(stderr, "usage: loadgen --socket PATH [--connections N] [--requests N] ...\n");
    std::exit(2);
  }
  return o;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Length of the first complete response in `in`, or 0 when it is not complete yet.
std::size_t completeResponse(const std::string& in) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t pos = in.find("\r\n") + 2; pos < end;) {
    std::size_t next = in.find("\r\n", pos);
    if (next - pos > 15 && strncasecmp(in.data() + pos, "content-length:", 15) == 0) {
      length = std::strtoul(in.c_str() + pos + 15, nullptr, 10);
    }
    pos = next + 2;
  }
  return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Sends `request` on a blocking connection and reads until one whole answer is in.
void serveOnce(int fd, const std::string& request) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) die("send");
  std::string in;
  char buf[4096];
  while (completeResponse(in) == 0) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) die("recv (idle connection)");
    in.append(buf, static_cast<std::size_t>(r));
  }
}

// "VmRSS" and "Threads" of a process.
void reportProcess(int pid, int idle) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) die("open /proc/PID/status");
  char line[256];
  long rss = 0;
  long threads = 0;
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &rss);
    std::sscanf(line, "Threads: %ld", &threads);
  }
  std::fclose(f);
  std::printf("idle_connections=%d rss_kb=%ld threads=%ld\n", idle, rss, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string request = o.method + " " + o.target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!o.body.empty() || o.method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  request += "\r\n" + o.body;

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<Connection> conns(static_cast<std::size_t>(o.connections));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectUnix(o.socket);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev) != 0) die("epoll_ctl");
  }

  std::vector<int> idle;
  for (int i = 0; i < o.idle; ++i) {
    idle.push_back(connectUnix(o.socket));
    serveOnce(idle.back(), request);
  }
  if (o.reportPid > 0) reportProcess(o.reportPid, o.idle);

  const long total = o.durationSeconds > 0 ? std::numeric_limits<long>::max() : o.warmup + o.requests;
  long issued = 0;
  long answered = 0;
  std::vector<std::uint32_t> latenciesUs;
  latenciesUs.reserve(o.durationSeconds > 0 ? std::size_t{1} << 16 : static_cast<std::size_t>(o.requests));
  Clock::time_point measuredStart = Clock::now();

  auto send = [&](Connection& c) {
    if (issued >= total) return;
    c.sentAt = Clock::now();
    ssize_t n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request.size())) die("send (short or failed)");
    c.busy = true;
    ++issued;
  };
  auto answer = [&](Connection& c) {
    auto now = Clock::now();
    ++answered;
    if (answered == o.warmup) measuredStart = now;
    if (answered > o.warmup) {
      latenciesUs.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sentAt).count()));
    }
    c.busy = false;
    send(c);
  };
  // Reads `data` into the answers of `c`: a head is kept until it is whole, a body only counted.
  // False on an answer that is not a success.
  auto take = [&](Connection& c, std::string_view data) {
    while (!data.empty()) {
      if (c.inBody) {
        const std::size_t n = std::min(c.bodyLeft, data.size());
        c.bodyLeft -= n;
        data.remove_prefix(n);
        if (c.bodyLeft == 0) {
          c.inBody = false;
          answer(c);
        }
        continue;
      }
      const std::size_t before = c.in.size();
      c.in.append(data);
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (c.in.compare(0, 9, "HTTP/1.1 ") != 0 || c.in[9] != '2') {
        std::fprintf(stderr, "loadgen: unexpected answer: %.40s\n", c.in.c_str());
        return false;
      }
      c.bodyLeft = 0;
      for (std::size_t pos = c.in.find("\r\n") + 2; pos < end;) {
        std::size_t next = c.in.find("\r\n", pos);
        if (next - pos > 15 && strncasecmp(c.in.data() + pos, "content-length:", 15) == 0) {
          c.bodyLeft = std::strtoul(c.in.c_str() + pos + 15, nullptr, 10);
        }
        pos = next + 2;
      }
      data.remove_prefix(end + 4 - before);  // what follows the head in `data`
      c.in.clear();
      c.inBody = c.bodyLeft > 0;
      if (!c.inBody) answer(c);
    }
    return true;
  };
  for (auto& c : conns) send(c);

  const auto start = Clock::now();
  const auto limit = start + std::chrono::seconds(o.durationSeconds > 0 ? o.durationSeconds : o.timeLimitSeconds);
  std::vector<epoll_event> events(conns.size());
  char buf[65536];
  while (answered < total) {
    if (Clock::now() > limit) {
      if (o.durationSeconds > 0) break;
      std::fprintf(stderr, "loadgen: time limit reached after %ld answers\n", answered);
      return 1;
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      Connection& c = conns[events[static_cast<std::size_t>(k)].data.u64];
      for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          if (!take(c, std::string_view(buf, static_cast<std::size_t>(r)))) return 1;
          continue;
        }
        if (r == 0) {
          std::fprintf(stderr, "loadgen: server closed a connection\n");
          return 1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        die("recv");
      }
    }
  }
  if (latenciesUs.empty()) {
    std::fprintf(stderr, "loadgen: no answer measured\n");
    return 1;
  }
  const long measured = static_cast<long>(latenciesUs.size());
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto pct = [&](double p) {
    return latenciesUs[static_cast<std::size_t>(p * static_cast<double>(latenciesUs.size() - 1))];
  };
  std::printf("connections=%d requests=%ld seconds=%.3f rps=%.0f p50_us=%u p99_us=%u\n", o.connections, measured,
              seconds, static_cast<double>(measured) / seconds, pct(0.50), pct(0.99));
  if (o.reportPid > 0) reportProcess(o.reportPid, o.idle);
  for (auto& c : conns) ::close(c.fd);
  for (int fd : idle) ::close(fd);
  ::close(ep);
  return 0;
}
