// Byte ranges of a process's stream (GET /proc/{id}/{stream} with a Range header): the Range
// header's reading (RFC 9110, one range of bytes) and the 206/416 answers, read from the stream's
// file with one positioned read of the requested bytes only. A request without a usable Range
// header is not answered here and gets the stream's whole text as before.
// Called by the stream handlers on any request thread; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "files/files.h"
#include "restapi/http_message.h"

namespace kestrane::handlers {

// One range as the header gives it: "bytes=N-", "bytes=N-M" or the suffix form "bytes=-N".
struct ByteRange {
  std::optional<std::uint64_t> first;  // nothing: the suffix form
  std::optional<std::uint64_t> last;   // nothing: to the end; for the suffix form, its length
};

// The range of a Range header value, or nothing when the header is to be ignored: another
// unit, several ranges, or a range that breaks the grammar (RFC 9110 lets a server ignore them).
std::optional<ByteRange> ParseRange(std::string_view header);

// Where a range falls in a stream of `size` bytes: the bytes [offset, offset + length), or
// unsatisfiable (past the end, or an empty suffix).
struct SatisfiedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<SatisfiedRange> Resolve(const ByteRange& range, std::uint64_t size);

// The answer to a ranged read of the file at `path`: 206 with Content-Range and the bytes,
// 416 with "Content-Range: bytes */SIZE", both with "Accept-Ranges: bytes"; an error when the
// file cannot be opened or read.
[[nodiscard]] Result<restapi::Response> ServeRange(const ByteRange& range, const std::string& path);

// The file of the stream a path names (one of restapi::kStreamNames); nullptr for another name.
[[nodiscard]] const files::TaskFile* StreamFile(const files::TaskFiles& files, std::string_view stream);

}  // namespace kestrane::handlers
