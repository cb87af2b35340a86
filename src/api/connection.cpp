#include "api/connection.h"

#include <algorithm>

namespace kestrane::api {

namespace {

// Input already read is dropped from the front of the buffer once it is this large and more
// than half of it, so that a long pipelined stream does not grow the buffer without end.
constexpr std::size_t kCompactAt = 64 * 1024;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

}  // namespace

char* Connection::ReadSpace(std::size_t size) {
  readFrom_ = in_.size();
  // The space is written by the read; filling it first would cost as much as the read itself.
  in_.resize_and_overwrite(readFrom_ + size, [](char*, std::size_t n) { return n; });
  return in_.data() + readFrom_;
}

void Connection::Received(std::size_t size) { in_.resize(readFrom_ + size); }

void Connection::Receive(std::string_view bytes) { in_.append(bytes); }

void Connection::consume(std::size_t n) {
  used_ += n;
  if (used_ == in_.size()) {
    used_ = 0;
    if (in_.capacity() > kCompactAt) {
      std::string().swap(in_);
    } else {
      in_.clear();
    }
  } else if (used_ > kCompactAt && used_ > in_.size() / 2) {
    in_.erase(0, used_);
    used_ = 0;
  }
}

Connection::Want Connection::Next() {
  if (phase_ == Phase::Closing) return Want::Closing;
  // Misuse: the request being run has no answer yet, or its body is still being streamed.
  if (phase_ == Phase::Running || phase_ == Phase::Streaming) return Want::Read;
  if (!head_) {
    if (auto want = readHead()) return *want;
    if (!head_) return Want::Read;
  }
  return readBody().value_or(Want::Read);
}

std::optional<Connection::Want> Connection::readHead() {
  // Empty lines before a request line are ignored (some clients send one after a body).
  while (unread().starts_with("\r\n")) consume(2);
  const std::string_view text = unread();
  const std::size_t end = text.find(kEndOfHead, headSearched_);
  if (end == std::string_view::npos) {
    // The head may be whole and within the limit once the last bytes of its end arrive.
    if (text.size() > limits_.maxHeaderBytes + 1) return refuse(Refusal{431});
    headSearched_ = text.size() >= kEndOfHead.size() ? text.size() - (kEndOfHead.size() - 1) : 0;
    return std::nullopt;
  }
  headSearched_ = 0;
  auto parsed = ParseRequestHead(text.substr(0, end + 2), limits_);
  consume(end + kEndOfHead.size());
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(*refusal);
  head_ = std::move(std::get<RequestHead>(parsed));
  continueSent_ = false;
  if (head_->framing == BodyFraming::Chunked) chunked_.emplace(limits_);
  return std::nullopt;
}

std::optional<Connection::Want> Connection::readBody() {
  // The interim answer goes out before any of the body is read, whether or not the client
  // sent it already: what it gets does not depend on how its bytes were cut.
  if (head_->expectsContinue && !continueSent_) {
    continueSent_ = true;
    out_ = WireResponse{"HTTP/1.1 100 Continue\r\n\r\n", {}};
    return Want::Write;
  }
  bool whole = false;
  switch (head_->framing) {
    case BodyFraming::None:
      whole = true;
      break;
    case BodyFraming::Length:
      if (pending() >= head_->contentLength) {
        const auto length = static_cast<std::size_t>(head_->contentLength);
        head_->request.body.assign(unread().substr(0, length));
        consume(length);
        whole = true;
      }
      break;
    case BodyFraming::Chunked: {
      const ChunkedDecoder::Step step = chunked_->Decode(unread(), head_->request.body);
      consume(step.used);
      if (step.outcome == ChunkedDecoder::Outcome::Refused) return refuse(step.refusal);
      whole = step.outcome == ChunkedDecoder::Outcome::Done;
      break;
    }
  }
  if (!whole) return std::nullopt;
  request_ = std::move(head_->request);
  method_ = request_.method;
  keepAlive_ = head_->keepAlive;
  http10_ = head_->minorVersion == 0;
  head_.reset();
  chunked_.reset();
  phase_ = Phase::Running;
  ++requests_;
  return Want::Run;
}

Connection::Want Connection::refuse(const Refusal& refusal) {
  const std::string method = head_ ? head_->request.method : std::string("GET");
  head_.reset();
  chunked_.reset();
  phase_ = Phase::Closing;
  out_ = SerializeResponse(PlainError(refusal.status), method, ConnectionMode::Close, date_());
  return Want::Closing;
}

void Connection::Answer(restapi::Response response, bool close) {
  // A HEAD answer has no body to stream: its source is dropped unasked.
  std::shared_ptr<restapi::BodySource> source = std::move(response.bodySource);
  const bool streamed = source && method_ != "HEAD" && BodyAllowed(response.status);
  ConnectionMode mode = close || !keepAlive_ ? ConnectionMode::Close
                        : http10_            ? ConnectionMode::KeepAlive10
                                             : ConnectionMode::KeepAlive11;
  // An HTTP/1.0 client knows no chunks: the end of the connection is the end of the body.
  if (streamed && http10_) mode = ConnectionMode::Close;
  framing_ = !streamed ? AnswerFraming::kLength : http10_ ? AnswerFraming::kUntilClose : AnswerFraming::kChunked;
  out_ = SerializeResponse(std::move(response), method_, mode, date_(), framing_);
  if (streamed) {
    source_ = std::move(source);
    closeAfter_ = mode == ConnectionMode::Close;
    phase_ = Phase::Streaming;
    return;
  }
  phase_ = mode == ConnectionMode::Close ? Phase::Closing : Phase::Reading;
}

void Connection::Piece(std::string piece, bool last) {
  if (phase_ != Phase::Streaming) return;
  out_ = FramePiece(std::move(piece), framing_, last);
  if (!last) return;
  source_.reset();
  phase_ = closeAfter_ ? Phase::Closing : Phase::Reading;
}

void Connection::Broken() {
  source_.reset();
  out_ = WireResponse{};
  phase_ = Phase::Closing;
}

}  // namespace kestrane::api
