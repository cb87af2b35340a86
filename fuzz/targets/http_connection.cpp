// Fuzz target: the HTTP/1.1 connection state the API server runs every socket through, fed raw
// client bytes. The first two bytes choose how the rest is cut into reads (as a socket would
// deliver it); the rest is what the client sent. Each request the connection says to run is
// answered at once, as the server does. Checked: nothing throws; the conversation is the same
// whether the bytes come in one read or in the chosen pieces (requests, their bodies, every
// byte written back); every request run is answered once, in order; nothing is run after a
// refusal or an answer that closes; no request exceeds the limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/connection.h"
#include "fuzz_check.h"

namespace {

using kestrane::api::Connection;
using kestrane::api::RequestLimits;

constexpr RequestLimits kLimits{.maxHeaderBytes = 2048, .maxHeaderFields = 16, .maxBodyBytes = 4096};

const std::string& fixedDate() {
  static const std::string date = "Thu, 17 Dec 2026 10:00:00 GMT";
  return date;
}

// The conversation as the client sees it, plus what was run.
struct Transcript {
  std::vector<std::string> run;  // method, target, headers and body of each request run
  std::string written;
  bool closed = false;
  bool operator==(const Transcript&) const = default;
};

// Drives the connection as the session does until it wants more bytes or closes.
void serve(Connection& connection, Transcript& t) {
  for (;;) {
    switch (connection.Next()) {
      case Connection::Want::Read:
        return;
      case Connection::Want::Write: {  // only ever an interim answer
        auto out = connection.TakeOutput();
        KESTRANE_FUZZ_CHECK(out.head == "HTTP/1.1 100 Continue\r\n\r\n" && out.body.empty());
        t.written += out.head;
        break;
      }
      case Connection::Want::Run: {
        KESTRANE_FUZZ_CHECK(!t.closed);
        const std::size_t before = connection.Requests();
        kestrane::restapi::Request request = connection.TakeRequest();
        KESTRANE_FUZZ_CHECK(request.body.size() <= kLimits.maxBodyBytes);
        KESTRANE_FUZZ_CHECK(request.headers.size() <= kLimits.maxHeaderFields);
        KESTRANE_FUZZ_CHECK(connection.Running());
        // A second Next before the answer must not run anything.
        KESTRANE_FUZZ_CHECK(connection.Next() == Connection::Want::Read);
        std::string text = request.method + " " + request.target;
        for (const auto& h : request.headers) text += "\n" + h.name + ": " + h.value;
        text += "\n\n" + request.body;
        t.run.push_back(text);
        kestrane::restapi::Response response;
        response.body = std::to_string(t.run.size());
        connection.Answer(std::move(response), false);
        KESTRANE_FUZZ_CHECK(!connection.Running());
        KESTRANE_FUZZ_CHECK(connection.Requests() == before);
        auto out = connection.TakeOutput();
        KESTRANE_FUZZ_CHECK(out.head.starts_with("HTTP/1.1 200 OK\r\n"));
        t.written += out.head + out.body;
        break;
      }
      case Connection::Want::Closing: {
        auto out = connection.TakeOutput();
        t.written += out.head + out.body;
        t.closed = true;
        KESTRANE_FUZZ_CHECK(connection.Next() == Connection::Want::Closing);
        KESTRANE_FUZZ_CHECK(connection.TakeOutput().size() == 0);
        return;
      }
    }
  }
}

Transcript converse(std::string_view bytes, std::uint8_t a, std::uint8_t b) {
  Connection connection(kLimits, &fixedDate);
  Transcript t;
  // Piece sizes alternate between two lengths (1..256); (0, 0) sends everything at once.
  const bool whole = a == 0 && b == 0;
  bool first = true;
  while (!bytes.empty() && !t.closed) {
    const std::size_t size = whole ? bytes.size() : std::size_t{first ? a : b} + 1;
    first = !first;
    const std::string_view piece = bytes.substr(0, size);
    bytes.remove_prefix(piece.size());
    connection.Receive(piece);
    serve(connection, t);
  }
  KESTRANE_FUZZ_CHECK(t.run.size() == connection.Requests());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Transcript pieces = converse(bytes, data[0], data[1]);
  const Transcript whole = converse(bytes, 0, 0);
  KESTRANE_FUZZ_CHECK(pieces == whole);
  return 0;
}
