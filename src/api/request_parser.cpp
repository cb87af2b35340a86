/*
 * Turns a request head into a structure plus a decision on how the body ends, and decodes chunked
 * bodies piece by piece. The head is read line by line: each field is checked, noted in a Framing
 * and stored, and decideFraming judges the notes only after the last field, because fields may
 * repeat or contradict each other. The decoder keeps its place between calls in its own members,
 * so the caller must drop the bytes reported as used and pass the rest again, followed by new
 * ones, with the same body string.
 */
#include "api/request_parser.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

namespace kestrane::api {

namespace {

// A chunk-size line (size and extensions) longer than this is refused rather than buffered.
constexpr std::size_t kMaxChunkLine = 4096;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The casts matter because std::tolower is undefined for negative values, which bytes from 0x80
  // up are where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// tchar of a token: method names, field names, list elements.
bool tokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

// A field value's bytes: visible characters, blanks and obs-text; no control characters.
bool valueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A lone CR or LF that survived the split at CRLF is refused here, while bytes from 0x80 up
  // pass.
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list, blanks trimmed, empty elements skipped.
template <typename Visit>
void forEachElement(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Refusal bad() { return Refusal{400}; }

// "GET /tasks HTTP/1.1": method, target, minor version.
std::optional<Refusal> parseRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // Equal positions mean a single space, so a part is missing. Further spaces end up inside the
  // target and are refused below: "GET /a b HTTP/1.1" gives the target "/a b".
  if (first == std::string_view::npos || first == last) return bad();
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!token(method)) return bad();
  if (target.empty() || std::any_of(target.begin(), target.end(),
                                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return bad();
  }
  // The length is tested first, so the indexes 5 to 7 exist.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return bad();
  }
  if (version[5] != '1') return bad();  // another protocol
  head.minorVersion = version[7] == '0' ? 0 : 1;
  head.request.method = std::string(method);
  head.request.target = std::string(target);
  return std::nullopt;
}

// What the framing fields said, gathered over all their lines.
struct Framing {
  // Views into the text given to ParseRequestHead, valid only as long as that text.
  std::vector<std::string_view> codings;
  bool transferEncoding = false;
  std::optional<std::uint64_t> contentLength;
  bool badContentLength = false;
  bool close = false;
  bool keepAlive = false;
  int hosts = 0;
  bool expectsContinue = false;
};

void noteField(std::string_view name, std::string_view value, Framing& f) {
  if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    // Set even when the list is empty, so that decideFraming refuses such a field instead of
    // taking the request as one without a body.
    f.transferEncoding = true;
    forEachElement(value, [&](std::string_view coding) { f.codings.push_back(coding); });
  } else if (equalsIgnoringCase(name, "Content-Length")) {
    bool any = false;
    forEachElement(value, [&](std::string_view element) {
      any = true;
      const auto length = decimal(element);
      // The first length is kept across elements and field lines: "5, 5" passes, "5, 6" is marked
      // bad.
      if (!length || (f.contentLength && *f.contentLength != *length)) {
        f.badContentLength = true;
      } else {
        f.contentLength = length;
      }
    });
    // A value that is empty or only commas visits no element and would otherwise go unnoticed.
    if (!any) f.badContentLength = true;
  } else if (equalsIgnoringCase(name, "Connection")) {
    forEachElement(value, [&](std::string_view option) {
      if (equalsIgnoringCase(option, "close")) f.close = true;
      if (equalsIgnoringCase(option, "keep-alive")) f.keepAlive = true;
    });
  } else if (equalsIgnoringCase(name, "Host")) {
    ++f.hosts;
  } else if (equalsIgnoringCase(name, "Expect")) {
    f.expectsContinue = equalsIgnoringCase(value, "100-continue");
  }
}

std::optional<Refusal> decideFraming(const Framing& f, const RequestLimits& limits, RequestHead& head) {
  const bool http11 = head.minorVersion >= 1;
  if (f.hosts > 1 || (http11 && f.hosts == 0)) return bad();
  // When both options are present, "close" wins.
  head.keepAlive = http11 ? !f.close : f.keepAlive && !f.close;
  if (f.transferEncoding) {
    // Two framings in one request could let two readers disagree on where the body ends, so
    // neither is preferred.
    if (f.contentLength || f.badContentLength) return bad();
    if (!http11) return bad();
    if (f.codings.empty()) return bad();
    // Unknown codings are looked for before the count is checked, so "gzip, chunked" gives 501 and
    // "chunked, chunked" gives 400.
    for (std::string_view coding : f.codings) {
      if (!equalsIgnoringCase(coding, "chunked")) return Refusal{501};
    }
    if (f.codings.size() != 1) return bad();
    head.framing = BodyFraming::Chunked;
  } else if (f.badContentLength) {
    return bad();
  } else if (f.contentLength && *f.contentLength > 0) {
    if (*f.contentLength > limits.maxBodyBytes) return Refusal{413};
    head.framing = BodyFraming::Length;
    head.contentLength = *f.contentLength;
  }
  // A 1xx answer means nothing to an HTTP/1.0 client, and there is nothing to wait for
  // without a body.
  head.expectsContinue = f.expectsContinue && http11 && head.framing != BodyFraming::None;
  return std::nullopt;
}

}  // namespace

std::variant<RequestHead, Refusal> ParseRequestHead(std::string_view text, const RequestLimits& limits) {
  if (text.size() > limits.maxHeaderBytes) return Refusal{431};
  RequestHead head;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return bad();
  if (auto refused = parseRequestLine(text.substr(0, eol), head)) return *refused;

  Framing framing;
  std::size_t pos = eol + 2;
  head.request.headers.reserve(8);
  while (pos < text.size()) {
    eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) return bad();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 2;
    // Tested before the field is added: with a limit of 256, the 257th line is refused unread.
    if (head.request.headers.size() == limits.maxHeaderFields) return Refusal{431};
    // No blank before the colon, no folded continuation line (a line that begins with one).
    const std::size_t colon = line.find(':');
    // An empty line has no colon, so it is refused here too.
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return bad();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), valueChar)) return bad();
    noteField(name, value, framing);
    head.request.headers.push_back({std::string(name), std::string(value)});
  }
  if (auto refused = decideFraming(framing, limits, head)) return *refused;
  return head;
}

bool ChunkedDecoder::line(std::string_view input, std::size_t& pos, std::string_view& out) {
  // searched_ counts from the start of the line, so it stays right after the caller drops used
  // bytes. For "1a\r" it becomes 2, and the next call, given "1a\r\n", searches from the CR and
  // finds the line end.
  const std::size_t from = pos + searched_;
  const std::size_t eol = from >= input.size() ? std::string_view::npos : input.find("\r\n", from);
  if (eol == std::string_view::npos) {
    // The last byte may be the CR of a CRLF still to come.
    searched_ = input.size() > pos + 1 ? input.size() - pos - 1 : 0;
    return false;
  }
  out = input.substr(pos, eol - pos);
  pos = eol + 2;
  searched_ = 0;
  return true;
}

// Runs through the states until the input runs out, the body ends or a fault appears. An
// unfinished line is left out of `used` and must be passed again. The state is not reset after
// Done, so each body needs a new decoder.
ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view input, std::string& body) {
  std::size_t pos = 0;
  auto refuse = [&](int status) { return Step{Outcome::Refused, pos, Refusal{status}}; };
  for (;;) {
    switch (state_) {
      case State::Size: {
        std::string_view text;
        if (!line(input, pos, text)) {
          // One byte more than the longest line may be the CR of its end.
          if (input.size() - pos > kMaxChunkLine + 1) return refuse(400);
          return Step{Outcome::NeedMore, pos, {}};
        }
        // A line that arrives whole skips the check above, so its length is tested here.
        if (text.size() > kMaxChunkLine) return refuse(400);
        // chunk-size [ chunk-ext ]: the extensions are not used, only checked for line breaks.
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) {
          // Tested before multiplying, so no high bits are lost: sixteen "f" digits still fit, a
          // seventeenth is refused.
          if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return refuse(400);
          const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
          // "1A" gives 1, then 1 * 16 + 10 = 26.
          size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
          ++digits;
        }
        const std::string_view rest = trimBlanks(text.substr(digits));
        if (digits == 0 || (!rest.empty() && rest.front() != ';') ||
            !std::all_of(rest.begin(), rest.end(), valueChar)) {
          return refuse(400);
        }
        // Compares with the room left, as adding a huge size could wrap. Earlier chunks are fully
        // in `body` by now and passed this test, so the subtraction cannot go below zero provided
        // `body` was empty at the start.
        if (size > limits_.maxBodyBytes - body.size()) return refuse(413);
        remaining_ = size;
        // The zero chunk has no data and no CRLF of its own after it, so the trailer follows
        // directly.
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - pos));
        body.append(input.substr(pos, take));
        pos += take;
        remaining_ -= take;
        if (remaining_ > 0) return Step{Outcome::NeedMore, pos, {}};
        state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        // A lone CR stays unused and comes again with the next input.
        if (input.size() - pos < 2) return Step{Outcome::NeedMore, pos, {}};
        if (input.substr(pos, 2) != "\r\n") return refuse(400);
        pos += 2;
        state_ = State::Size;
        break;
      }
      case State::Trailer: {
        std::string_view text;
        const std::size_t start = pos;
        if (!line(input, pos, text)) {
          // Counts the unfinished line as well, so a trailer that never ends is refused without
          // waiting for its CRLF.
          if (trailerBytes_ + (input.size() - pos) > limits_.maxHeaderBytes) return refuse(431);
          return Step{Outcome::NeedMore, pos, {}};
        }
        trailerBytes_ += pos - start;
        if (trailerBytes_ > limits_.maxHeaderBytes) return refuse(431);
        // The empty line ends the body. Bytes after pos belong to whatever the client sent next.
        if (text.empty()) return Step{Outcome::Done, pos, {}};
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || !token(text.substr(0, colon))) return refuse(400);
        break;
      }
    }
  }
}

}  // namespace kestrane::api
