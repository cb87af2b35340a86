// kestranectl: the command-line client of the Kestrane service.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/cli.h"

int main(int argc, char** argv) {
  // A reader that goes away (kestranectl logs ... | head) ends the output, not the program
  // with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const char* socket = std::getenv("KESTRANE_SOCKET");
  kestrane::ctl::Environment environment{
      .socketFromEnv = socket != nullptr ? socket : "",
      .terminal = kestrane::ctl::Terminal::Detect(),
      .out = std::cout,
      .err = std::cerr,
      .in = std::cin,
      .now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
  const int status = kestrane::ctl::Run(arguments, environment);
  std::cout.flush();
  return status;
}
