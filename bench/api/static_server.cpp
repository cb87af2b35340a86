// The API server with a trivial handler, for the load benchmark: every request is answered 200
// with the same JSON document (read from a file, so nginx can serve the very same bytes).
// Serves until SIGINT or SIGTERM, then shuts down gracefully.
//
//   api_static_server SOCKET JSON_FILE [IO_THREADS]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/listener.h"
#include "api/server.h"

int main(int argc, char** argv) {
  using namespace kestrane;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET JSON_FILE [IO_THREADS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream content;
  content << in.rdbuf();
  const std::string body = content.str();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  api::ServerOptions options;
  if (argc > 3) options.ioThreads = static_cast<unsigned>(std::atoi(argv[3]));
  api::Server server(
      [&body](const restapi::Request&) {
        restapi::Response response;
        response.headers.push_back({"Content-Type", "application/json"});
        response.body = body;
        return response;
      },
      options);
  auto listener = api::ListenUnix(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  std::thread serving([&] {
    if (Status s = server.Serve(std::move(*listener)); !s) std::fprintf(stderr, "%s\n", s.error().text().c_str());
  });
  int signal = 0;
  sigwait(&stop, &signal);
  (void)server.Shutdown(std::chrono::seconds(5));
  serving.join();
  return 0;
}
