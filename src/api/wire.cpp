/*
 * Turns a restapi::Response into the HTTP/1.1 bytes that answer it, as a head string and a body
 * string. SerializeResponse writes the status line, the filtered headers and the framing headers,
 * then passes the first piece of a streamed body through FramePiece. The pieces that follow go
 * through FramePiece directly, and a chunked body is complete once a call has passed `last` as
 * true. PlainError builds an ordinary response that still has to be serialised. The functions
 * share no mutable state, so the order of calls matters just within one streamed answer.
 */
#include "api/wire.h"

#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace kestrane::api {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to
    // pass through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A header line must not be split or extended by what a handler put into it.
void appendSanitised(std::string& out, std::string_view text) {
  // One space replaces each CR or LF, so "a\r\nb" becomes "a", two spaces, "b" and stays on its
  // header line.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

// A 205 counts as allowed here, so with an empty body it is sent with "Content-Length: 0".
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Uses its own English names because strftime's would follow the process locale, while HTTP fixes
// them. The Unix epoch gives tm_wday 4, tm_mon 0 and tm_year 70, hence "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // Fills the local `utc`; plain gmtime shares one static buffer between threads.
  gmtime_r(&t, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(utc.tm_wday)],
                     utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

// The views point at string literals and stay valid for the whole run. An unlisted status gives an
// empty view, which callers have to expect.
std::string_view ReasonPhrase(int status) {
  // Every status registered with IANA, so that no answer the service sends lacks its phrase.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

WireResponse SerializeResponse(restapi::Response response, std::string_view method, ConnectionMode mode,
                               std::string_view date, AnswerFraming framing) {
  const bool head = method == "HEAD";
  const bool allowed = BodyAllowed(response.status);
  // A HEAD answer or a status without a body is never streamed, whatever framing was asked for:
  // chunk bytes after its head would be read as the start of the next answer.
  const bool streamed = framing != AnswerFraming::kLength && allowed && !head;
  const std::string_view reason = ReasonPhrase(response.status);

  std::string out;
  out.reserve(256);
  out += fmt::format("HTTP/1.1 {} ", response.status);
  // An unlisted status such as 299 becomes "HTTP/1.1 299 status code 299".
  if (reason.empty()) {
    out += fmt::format("status code {}", response.status);
  } else {
    out += reason;
  }
  out += "\r\n";

  bool hasDate = false;
  bool headLength = false;
  for (const restapi::Header& h : response.headers) {
    // Both headers are decided below from `mode` and `framing`; a handler's copy could contradict
    // them.
    if (equalsIgnoringCase(h.name, "Connection") || equalsIgnoringCase(h.name, "Transfer-Encoding")) continue;
    if (equalsIgnoringCase(h.name, "Content-Length")) {
      // The handler's length survives just for HEAD with an empty body, where it can tell the size
      // a GET would have. Otherwise the length comes from the actual body or is left out.
      if (!(head && allowed && response.body.empty())) continue;
      headLength = true;
    }
    if (!allowed && equalsIgnoringCase(h.name, "Content-Type")) continue;
    // A handler's own Date wins over the `date` argument, so the header is not sent twice.
    if (equalsIgnoringCase(h.name, "Date")) hasDate = true;
    appendSanitised(out, h.name);
    out += ": ";
    appendSanitised(out, h.value);
    out += "\r\n";
  }
  // A streamed framing other than kChunked gets no length header at all, so the client finds the
  // end of the body by the connection closing.
  if (streamed) {
    if (framing == AnswerFraming::kChunked) out += "Transfer-Encoding: chunked\r\n";
  } else if (allowed && !headLength && !(head && response.body.empty())) {
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  if (!hasDate) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  if (mode == ConnectionMode::Close) out += "Connection: close\r\n";
  if (mode == ConnectionMode::KeepAlive10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // Has to come after the Content-Length line, which reads the body's size: a HEAD answer with a
  // 5-byte body announces 5 and sends none of it.
  if (!allowed || head) response.body.clear();
  if (streamed) {
    // Passes `last` as false even for an empty body, which then adds no bytes; a zero-size chunk
    // here would end the stream before its later pieces.
    WireResponse first = FramePiece(std::move(response.body), framing, false);
    // The chunk's size line joins the header block: for "hello" the head ends in "5\r\n" and the
    // body is "hello\r\n".
    out += first.head;
    return WireResponse{std::move(out), std::move(first.body)};
  }
  return WireResponse{std::move(out), std::move(response.body)};
}

// Without chunking the piece passes through unchanged and `last` has no effect. With it, 26 bytes
// give the head "1a\r\n" and a body of 28 bytes, the data and its CRLF. An empty piece yields
// nothing, or just the terminator when it is the last.
WireResponse FramePiece(std::string piece, AnswerFraming framing, bool last) {
  if (framing != AnswerFraming::kChunked) return WireResponse{{}, std::move(piece)};
  std::string head;
  if (!piece.empty()) {
    // The size is taken before the CRLF is appended, as a chunk's length does not count it.
    head = fmt::format("{:x}\r\n", piece.size());
    piece += "\r\n";
  }
  if (last) piece += "0\r\n\r\n";
  return WireResponse{std::move(head), std::move(piece)};
}

// Status 404 with detail "no task" gives the body "404 Not Found: no task"; an empty detail leaves
// out the colon too.
restapi::Response PlainError(int status, std::string_view detail) {
  restapi::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = fmt::format("{} {}", status, ReasonPhrase(status));
  if (!detail.empty()) response.body += fmt::format(": {}", detail);
  return response;
}

}  // namespace kestrane::api
