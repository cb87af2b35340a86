// The HTTP/1.1 state of one client connection, apart from its socket: the bytes read go in, the
// requests to run and the bytes to write come out. It holds the order of the conversation:
//   - requests are taken one at a time, in the order they were sent; the next one is taken
//     only once the one before it has been answered, so answers go out in order, once each;
//   - a request the server refuses (malformed, too large) is answered by the connection itself
//     and is the last: nothing after it is read or run;
//   - after an answer that closes the connection nothing more is taken;
//   - an answer whose body is produced in pieces (a body source) is framed chunked (HTTP/1.1) or
//     until the close (HTTP/1.0); nothing more is taken until its last piece, and a source
//     that fails leaves the body unended and the connection closing.
// Used by the API server's session (one per socket) and the raw-bytes fuzz target. Not
// thread-safe: one thread at a time (the I/O thread its session lives on).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/request_parser.h"
#include "api/wire.h"
#include "restapi/http_message.h"

namespace kestrane::api {

class Connection {
 public:
  // The Date header's value for an answer written now.
  using DateSource = const std::string& (*)();

  Connection(RequestLimits limits, DateSource date) : limits_(limits), date_(date) {}

  // Room for up to `size` bytes read from the client; Received(n) keeps the first n of them.
  char* ReadSpace(std::size_t size);
  void Received(std::size_t size);
  // ReadSpace and Received in one (tests, the fuzz target).
  void Receive(std::string_view bytes);

  enum class Want {
    Read,     // nothing to do before more bytes arrive
    Write,    // write TakeOutput() (an interim "100 Continue"), then call Next again
    Run,      // run TakeRequest(), then give its answer to Answer
    Closing,  // write TakeOutput() when not empty (a refusal), then close; Next says so ever after
  };
  // What the connection needs next. Between Run and the matching Answer: Read, and nothing more
  // is taken.
  Want Next();

  // The request that Next said to run.
  restapi::Request TakeRequest() { return std::move(request_); }

  // Makes the bytes of the answer to the request being run (TakeOutput). The connection closes
  // after it (Next gives Closing) when the client asked for that or `close` is set (the server
  // is shutting down). An answer with a body source (not to HEAD) is streamed: Source says so.
  void Answer(restapi::Response response, bool close);

  // The source of the body being streamed, to be asked for its next piece off the I/O thread;
  // null when no body is being streamed.
  const std::shared_ptr<restapi::BodySource>& Source() const { return source_; }
  // The next piece of the streamed body (TakeOutput); after the `last` one the connection goes
  // on as after any answer.
  void Piece(std::string piece, bool last);
  // The source failed: the body stays unended and the connection closes (Next gives Closing,
  // with nothing to write), so the client cannot take what it got for a whole answer.
  void Broken();

  // The bytes to write now, taken by the writer. Empty while nothing is due.
  WireResponse TakeOutput() { return std::move(out_); }

  // Whether some bytes of a request that is not yet run have arrived: its read time-out runs.
  bool RequestBegun() const { return pending() > 0 || head_.has_value(); }
  // Whether a request is being run (between Run and Answer).
  bool Running() const { return phase_ == Phase::Running; }
  // Requests taken so far.
  std::size_t Requests() const { return requests_; }

 private:
  enum class Phase { Reading, Running, Streaming, Closing };

  std::size_t pending() const { return in_.size() - used_; }
  std::string_view unread() const { return std::string_view(in_).substr(used_); }
  void consume(std::size_t n);
  Want refuse(const Refusal& refusal);
  std::optional<Want> readHead();
  // After the head: reads the body; Run when it is whole.
  std::optional<Want> readBody();

  const RequestLimits limits_;
  const DateSource date_;
  Phase phase_ = Phase::Reading;
  std::string in_;  // bytes received; in_[used_..] not read yet
  std::size_t used_ = 0;
  std::size_t readFrom_ = 0;         // where the bytes of ReadSpace begin
  std::size_t headSearched_ = 0;     // bytes of unread() known to hold no end of head
  std::optional<RequestHead> head_;  // the head of the request whose body is being read
  std::optional<ChunkedDecoder> chunked_;
  bool continueSent_ = false;
  restapi::Request request_;
  std::string method_;  // of the request being run: HEAD answers carry no body
  bool keepAlive_ = true;
  bool http10_ = false;
  WireResponse out_;
  std::shared_ptr<restapi::BodySource> source_;  // while streaming
  AnswerFraming framing_ = AnswerFraming::kLength;
  bool closeAfter_ = false;  // the streamed answer is the connection's last
  std::size_t requests_ = 0;
};

}  // namespace kestrane::api
