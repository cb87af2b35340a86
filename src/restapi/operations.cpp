/*
 * Turns a routed request into a parameter record and a handler's answer into response bytes. Each
 * BindRequest gathers its failures in a list, which composite turns into one error or into nothing
 * on success. Answers go through a Producer, which appends to the response body, so a responder
 * sets the status and leaves the format to the producer. A long JSON text can instead be split:
 * its first piece goes into the body and a BodySource supplies the rest through the same producer.
 */
#include "restapi/operations.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "models/json_writer.h"
#include "models/validation.h"

namespace kestrane::restapi {
namespace {

// Shared by the empty-body test of the JSON consumer and by CompactJSON, so both agree on what
// white space is.
constexpr std::string_view kJSONWhiteSpace = " \t\r\n";

// <, > and & only occur inside strings of a JSON text, so they can be escaped in place.
std::string escapeHtml(std::string_view json) {
  std::string out;
  // A lower bound only: each escaped character grows from one byte to six.
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<APIError> bindID(const MatchedRoute& route, std::int64_t& id) {
  const std::string_view raw = route.Param("id");
  const auto parsed = common::ParseInt64(raw);
  // A number that had to be clamped is refused like unreadable text, so a request cannot reach a
  // different id than the one it names. `id` is written only on success.
  if (!parsed || parsed->clamped) {
    return APIError::Coded(models::kCodeInvalidType,
                           fmt::format("{} in {} must be of type {}: {}", "id", "path", "int64", common::Quote(raw)));
  }
  id = parsed->value;
  return std::nullopt;
}

std::optional<APIError> composite(std::vector<APIError> failures) {
  // No failures means the record is bound. Even a single failure is wrapped, so callers get the
  // same error shape from each record with parameters.
  if (failures.empty()) return std::nullopt;
  return APIError::Composite(std::move(failures));
}

}  // namespace

Producer NewJSONProducer() {
  return [](std::string& body, Produced payload) {
    if (payload.kind == Produced::Kind::kText) {
      models::AppendJSONString(body, payload.data);
    } else if (body.empty()) {
      // Moving replaces the whole string, so it is done only while the body is empty; otherwise
      // the bytes already there would be lost.
      body = std::move(payload.data);
    } else {
      body += payload.data;
    }
    body += '\n';
  };
}

Producer NewTxtProducer() {
  return [](std::string& body, Produced payload) {
    // Only JSON is escaped; a text keeps its bytes. Unlike the JSON producer, this one adds no
    // newline.
    std::string text = payload.kind == Produced::Kind::kText ? std::move(payload.data) : escapeHtml(payload.data);
    if (body.empty()) {
      body = std::move(text);
    } else {
      body += text;
    }
  };
}

namespace {

// What `producer` writes for `json` without what it writes after any text (`tail`).
std::string producePiece(const Producer& producer, std::string json, std::string_view tail) {
  std::string out;
  producer(out, {Produced::Kind::kJSON, std::move(json)});
  // Relies on the producer ending each output with exactly `tail`; a shorter output would make the
  // subtraction wrap. With the JSON producer, "[1," is written as "[1," plus a newline, and the
  // newline is cut off again.
  out.resize(out.size() - tail.size());
  return out;
}

// Passes the pieces of `rest` through the producer as they are asked for, holding back the tail
// until the last one.
class ProducedPieces final : public BodySource {
 public:
  ProducedPieces(std::shared_ptr<BodySource> rest, Producer producer, std::string tail)
      : rest_(std::move(rest)), producer_(std::move(producer)), tail_(std::move(tail)) {}

  Result<bool> Next(std::string& out) override {
    std::string json;
    Result<bool> more = rest_->Next(json);
    // On an error nothing is added to `out`, and the error is passed on unchanged.
    if (!more) return more;
    out += producePiece(producer_, std::move(json), tail_);
    // False means this was the last piece, so the tail is written once, at the very end of the
    // body.
    if (!*more) out += tail_;
    return more;
  }

 private:
  std::shared_ptr<BodySource> rest_;
  const Producer producer_;
  const std::string tail_;
};

}  // namespace

void ProduceInPieces(Response& rw, const Producer& producer, std::string first, std::shared_ptr<BodySource> rest) {
  std::string tail;
  // Producing an empty text shows what the producer adds after any text: a newline for JSON,
  // nothing for plain text.
  producer(tail, {Produced::Kind::kJSON, std::string()});
  rw.body = producePiece(producer, std::move(first), tail);
  // The source keeps its own copy of the producer, because the remaining pieces are read after
  // this call returns. `tail` may be moved only now, after the first piece has used it.
  rw.bodySource = std::make_shared<ProducedPieces>(std::move(rest), producer, std::move(tail));
}

Consumer NewJSONConsumer() {
  return [](std::string_view body) -> Result<std::optional<models::Task>> {
    // Separates a missing body from a malformed one: BindRequest reports nothing here as
    // "required", not as a parse error.
    if (body.find_first_not_of(kJSONWhiteSpace) == std::string_view::npos) return std::nullopt;
    auto task = models::ReadTask(body, models::TrailingData::kIgnore);
    if (!task) return Fail(std::move(task.error()));
    return std::optional<models::Task>(std::move(*task));
  };
}

std::string_view MatchedRoute::Param(std::string_view name) const {
  for (const PathParam& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

void GetStreamByProcessIDOK::WriteResponse(Response& rw, const Producer& producer) {
  rw.status = 200;
  producer(rw.body, {Produced::Kind::kText, std::move(Payload)});
}

void GetSwaggerSchemaOK::WriteResponse(Response& rw, const Producer& producer) {
  rw.status = 200;
  // `Payload` is only a view, so the document text must stay alive until this call.
  producer(rw.body, {Produced::Kind::kJSON, CompactJSON(Payload)});
}

void NotImplemented::WriteResponse(Response& rw, const Producer& producer) {
  rw.status = 501;
  producer(rw.body, {Produced::Kind::kText, message_});
}

std::optional<APIError> CreateTaskParams::BindRequest(const Request& request, const MatchedRoute& route) {
  // Only the address is kept, so the request must outlive the record. The same holds for the other
  // parameter records.
  HTTPRequest = &request;
  std::vector<APIError> failures;
  auto required = [] { return APIError::Coded(models::kCodeRequired, "body in body is required"); };
  // Without a body or a reader for it there is nothing to parse, so this is reported as a missing
  // body.
  if (!route.hasBody || route.consumer == nullptr) {
    failures.push_back(required());
    return composite(std::move(failures));
  }
  // The outcomes are tested in a fixed order: unreadable, no value, invalid, good. Each test
  // relies on the ones before it, since `**read` may be used only when both the result and the
  // optional hold something.
  auto read = (*route.consumer)(request.body);
  if (!read) {
    failures.push_back(APIError::ParseError("body", "body", "", read.error().text()));
  } else if (!*read) {
    failures.push_back(required());
  } else if (auto invalid = models::Validate(**read)) {
    failures.push_back(APIError::FromValidation(*invalid));
  } else {
    Body = std::move(**read);
  }
  return composite(std::move(failures));
}

std::optional<APIError> IDParams::BindRequest(const Request& request, const MatchedRoute& route) {
  HTTPRequest = &request;
  std::vector<APIError> failures;
  if (auto failed = bindID(route, ID)) failures.push_back(std::move(*failed));
  return composite(std::move(failures));
}

std::optional<APIError> NoParams::BindRequest(const Request& request, const MatchedRoute&) {
  HTTPRequest = &request;
  return std::nullopt;
}

bool IsStreamName(std::string_view name) { return std::ranges::find(kStreamNames, name) != std::end(kStreamNames); }

std::optional<APIError> GetStreamByProcessIDParams::BindRequest(const Request& request, const MatchedRoute& route) {
  HTTPRequest = &request;
  std::vector<APIError> failures;
  if (auto failed = bindID(route, ID)) failures.push_back(std::move(*failed));
  // Bound even if the id failed, so that one answer can report both. A missing parameter gives an
  // empty string, which is not a stream name and is refused below.
  Stream = std::string(route.Param("stream"));
  if (auto failed = models::Enum("stream", "path", Stream, kStreamNames)) {
    failures.push_back(APIError::Coded(failed->code, failed->message));
  }
  return composite(std::move(failures));
}

// Copies the text in one pass, tracking only whether it is inside a string; it does not check that
// the JSON is valid. {"a b": 1} becomes {"a b":1}.
std::string CompactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (kJSONWhiteSpace.find(c) != std::string_view::npos) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

}  // namespace kestrane::restapi
