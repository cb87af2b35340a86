/*
 * Drives the HTTP connection state machine with byte strings, without sockets or threads. A helper
 * feeds the input in pieces of a chosen size, follows each state the connection asks for, answers
 * every request with an empty response and records what ran, what was written and whether it
 * closed. The tables then compare that record with the expected one, and repeat the input with
 * several piece sizes because the split must not change the result. The last test steps through
 * the states by hand to check the order of requests and answers.
 */
#include "api/connection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrane::api {
namespace {

const std::string& fixedDate() {
  // Static, because the function returns a reference that has to stay valid after the call.
  static const std::string date = "Thu, 17 Dec 2026 10:00:00 GMT";
  return date;
}

// The header limit of 1,048,576 bytes leaves room for the 70,000-byte fields below, while the body
// limit of 65,536 bytes makes a body of 70,000 too large.
constexpr RequestLimits kLimits{.maxHeaderBytes = 1 << 20, .maxHeaderFields = 64, .maxBodyBytes = 1 << 16};

// What a connection did with a client's bytes: "METHOD target body" of each request run, the
// status lines written (interim ones included) and whether it closed.
struct Outcome {
  std::vector<std::string> run;
  std::vector<std::string> statusLines;
  std::vector<bool> closeHeaders;  // per answer: whether it says "Connection: close"
  bool closed = false;
};

// Plays the client and the handler at once. A piece of 0 delivers everything in one Receive;
// otherwise each call gets at most that many bytes, so 10 bytes in pieces of 7 arrive as 7 and 3.
// Feeding stops when the connection closes, and later bytes are not delivered.
Outcome converse(const std::string& bytes, std::size_t piece = 0, RequestLimits limits = kLimits) {
  Connection connection(limits, &fixedDate);
  Outcome outcome;
  auto note = [&](const WireResponse& out) {
    outcome.statusLines.push_back(out.head.substr(0, out.head.find("\r\n")));
    // Searching with the line breaks on both sides matches a whole field line, not a part of a
    // longer name or value.
    outcome.closeHeaders.push_back(out.head.find("\r\nConnection: close\r\n") != std::string::npos);
  };
  std::size_t at = 0;
  while (at < bytes.size() && !outcome.closed) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    connection.Receive(std::string_view(bytes).substr(at, n));
    at += n;
    // One piece can hold several requests, so Next is asked again until it wants more bytes or
    // closes.
    for (bool more = true; more;) {
      switch (connection.Next()) {
        case Connection::Want::Read:
          more = false;
          break;
        case Connection::Want::Write:
          // Taken without a request having run, as with an interim "100 Continue".
          note(connection.TakeOutput());
          break;
        case Connection::Want::Run: {
          restapi::Request request = connection.TakeRequest();
          outcome.run.push_back(request.method + " " + request.target + " " + request.body);
          // Passes false for close, so a close in the outcome is the connection's own decision,
          // drawn from the request.
          connection.Answer(restapi::Response{}, false);
          note(connection.TakeOutput());
          break;
        }
        case Connection::Want::Closing: {
          WireResponse out = connection.TakeOutput();
          // A refusal still has its error answer to write here. After an answer already taken in
          // the Run branch, as for HTTP/1.0, nothing is left, and noting it would add an empty
          // status line.
          if (out.size() > 0) note(out);
          outcome.closed = true;
          more = false;
          break;
        }
      }
    }
  }
  return outcome;
}

const std::string kCreate = "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

// Each line in fields has to bring its own CRLF; only the blank line that ends the head is added
// here.
std::string get(const std::string& target, const std::string& version = "HTTP/1.1",
                const std::string& fields = "Host: x\r\n") {
  return "GET " + target + " " + version + "\r\n" + fields + "\r\n";
}

TEST(ConnectionTest, FramingOfEachRequestDecidesWhatRunsAndWhatCloses) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> run;
    std::vector<std::string> statusLines;
    bool closed;
  };
  // Longer than 65,535, so a length kept in 16 bits would not hold it, yet far below the header
  // limit.
  const std::string bigValue(70000, 'a');
  // Several refused requests are followed by a complete POST. Its absence from the run list shows
  // that bytes after a framing error are not taken as a new request. The overflowing chunk size
  // has 17 hex digits and needs 65 bits. In the last case the chunks are 0x8000 and 0x8001 bytes,
  // 32,768 + 32,769 = 65,537, one over the limit, and the refusal has to come from the size line
  // alone because the second chunk's data is never sent.
  const std::vector<Case> cases = {
      {"pipelined requests run in order",
       get("/1") + kCreate + get("/2"),
       {"GET /1 ", "POST /tasks {}", "GET /2 "},
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       false},
      {"a field value beyond 64 KiB is served, not a crash",
       get("/tasks/1", "HTTP/1.1", "Host: x\r\nX-A: " + bigValue + "\r\n"),
       {"GET /tasks/1 "},
       {"HTTP/1.1 200 OK"},
       false},
      {"a field name beyond 64 KiB likewise",
       get("/tasks/1", "HTTP/1.1", "Host: x\r\n" + bigValue + ": 1\r\n"),
       {"GET /tasks/1 "},
       {"HTTP/1.1 200 OK"},
       false},
      {"a huge trailer field is dropped",
       "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + bigValue + "\r\n\r\n",
       {"POST /t {}"},
       {"HTTP/1.1 200 OK"},
       false},
      {"gzip coding is refused and its body never runs",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kCreate,
       {},
       {"HTTP/1.1 501 Not Implemented"},
       true},
      {"a coding that merely contains chunked",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + kCreate,
       {},
       {"HTTP/1.1 501 Not Implemented"},
       true},
      {"an empty coding list",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + kCreate,
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"chunked not last",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kCreate,
       {},
       {"HTTP/1.1 501 Not Implemented"},
       true},
      {"chunked twice",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"chunked twice over two lines",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"gzip then chunked",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {},
       {"HTTP/1.1 501 Not Implemented"},
       true},
      {"Transfer-Encoding with Content-Length",
       "POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"HTTP/1.0 never gets a 1xx",
       "POST /tasks HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       {"POST /tasks {}"},
       {"HTTP/1.1 200 OK"},
       true},
      {"Connection lines combine",
       get("/1", "HTTP/1.1", "Host: x\r\nConnection: keep-alive\r\nConnection: close\r\n") + get("/2"),
       {"GET /1 "},
       {"HTTP/1.1 200 OK"},
       true},
      {"empty lines before a request line are skipped",
       "\r\n" + kCreate + "\r\n\r\n" + get("/2"),
       {"POST /tasks {}", "GET /2 "},
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       false},
      {"HTTP/1.1 without Host", get("/1", "HTTP/1.1", ""), {}, {"HTTP/1.1 400 Bad Request"}, true},
      {"two Host lines", get("/1", "HTTP/1.1", "Host: a\r\nHost: b\r\n"), {}, {"HTTP/1.1 400 Bad Request"}, true},
      {"HTTP/1.0 without Host is fine", get("/1", "HTTP/1.0", ""), {"GET /1 "}, {"HTTP/1.1 200 OK"}, true},
      {"HTTP/1.2 is served as 1.1",
       get("/1", "HTTP/1.2") + get("/2"),
       {"GET /1 ", "GET /2 "},
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       false},
      {"HTTP/2.0 is not HTTP/1", get("/1", "HTTP/2.0"), {}, {"HTTP/1.1 400 Bad Request"}, true},
      {"folded field line",
       get("/1", "HTTP/1.1", "Host: x\r\nX-A: 1\r\n 2\r\n"),
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"blank before the colon", get("/1", "HTTP/1.1", "Host : x\r\n"), {}, {"HTTP/1.1 400 Bad Request"}, true},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 3\r\n\r\n{}",
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n{}",
       {"POST / {}"},
       {"HTTP/1.1 200 OK"},
       false},
      {"chunk size that overflows",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       {},
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n",
       {},
       {"HTTP/1.1 413 Request Entity Too Large"},
       true},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'a') +
           "\r\n8001\r\n",
       {},
       {"HTTP/1.1 413 Request Entity Too Large"},
       true},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, and in sevens, which puts the cuts inside line ends, names and chunk
    // sizes.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome outcome = converse(c.bytes, piece);
      EXPECT_EQ(outcome.run, c.run);
      EXPECT_EQ(outcome.statusLines, c.statusLines);
      EXPECT_EQ(outcome.closed, c.closed);
      if (c.closed && !outcome.closeHeaders.empty()) {
        // Only the last answer has to announce the close, since earlier ones on the same
        // connection may have kept it open.
        EXPECT_TRUE(outcome.closeHeaders.back());
      }
    }
  }
}

TEST(ConnectionTest, HeadBeyondTheLimitsIsRefusedWith431) {
  RequestLimits limits = kLimits;
  limits.maxHeaderBytes = 100;
  limits.maxHeaderFields = 2;
  for (std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
    EXPECT_EQ(converse(get("/" + std::string(200, 'a')), piece, limits).statusLines,
              std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
    // This head is only 39 bytes long, so it is the third field, not the size, that gets it
    // refused.
    EXPECT_EQ(converse(get("/", "HTTP/1.1", "Host: x\r\nA: 1\r\nB: 2\r\n"), piece, limits).statusLines,
              std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
    // Never a terminated head: refused once more bytes than the limit wait.
    const Outcome endless = converse("GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), piece, limits);
    EXPECT_EQ(endless.statusLines, std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
  }
  // A head exactly at the limit is served, whatever the pieces.
  const std::string exact = get("/", "HTTP/1.1", "Host: x\r\nX: " + std::string(100 - 30, 'a') + "\r\n");
  ASSERT_EQ(exact.size() - 2, 100u);
  // Pieces of 101 stop between the CR and LF of the blank line. By then 101 bytes wait without a
  // finished head, and the connection must still not refuse it.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{101}}) {
    EXPECT_EQ(converse(exact, piece, limits).run.size(), 1u) << piece;
  }
}

TEST(ConnectionTest, ExpectationIsAnsweredOnceBeforeTheBodyWhateverHasArrived) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  // The interim answer is expected when the body came with the head, when it trickles in, and when
  // the head arrives exactly alone.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, head.size()}) {
    EXPECT_EQ(converse(head + "body", piece).statusLines,
              (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"}))
        << piece;
  }
  // Nothing to wait for without a body.
  EXPECT_EQ(converse("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n").statusLines,
            std::vector<std::string>{"HTTP/1.1 200 OK"});
}

TEST(ConnectionTest, NothingRunsWhileAnAnswerIsOutstanding) {
  Connection connection(kLimits, &fixedDate);
  // Both requests are buffered from the start, so the states below don't depend on further input.
  connection.Receive(get("/1") + get("/2"));
  ASSERT_EQ(connection.Next(), Connection::Want::Run);
  EXPECT_EQ(connection.TakeRequest().target, "/1");
  // Read, not Run, although the second request is complete: until Answer is called, no other
  // request is handed out.
  EXPECT_EQ(connection.Next(), Connection::Want::Read);
  EXPECT_TRUE(connection.Running());
  // Here the handler's side asks for the close, which has to show up in the header and also
  // discard the buffered second request.
  connection.Answer(restapi::Response{}, /*close=*/true);
  EXPECT_NE(connection.TakeOutput().head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(connection.Next(), Connection::Want::Closing);
  EXPECT_EQ(connection.Requests(), 1u);  // the second request is never run
}

}  // namespace
}  // namespace kestrane::api
