/*
 * Turns a Range header into bytes of a stream's file in stages. ParseRange reads the header's text
 * into bounds as written, Resolve fits them to a concrete size, and ServeRange takes that size
 * from the open descriptor, reads the resolved bytes and builds the response. StreamFile
 * separately maps a stream name to its file entry. Nothing is kept between calls, and "nothing"
 * has two meanings: from ParseRange there is no range to serve, from Resolve the answer is a 416.
 */
#include "handlers/stream_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unique_fd.h"
#include "restapi/api_error.h"
#include "restapi/operations.h"

namespace kestrane::handlers {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only (no sign, no blank), fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and reports overflow through ec, so "12a" fails the
  // end check and a value past 64 bits fails on ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads `length` bytes at `offset`; fewer when the file is shorter by then.
Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // pread ignores the descriptor's own position, so each pass names its place: after 100 of 300
    // bytes from offset 1000, the next asks for 200 at 1100.
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", errno, ErrorKind::kFile));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::optional<ByteRange> ParseRange(std::string_view header) {
  header = trim(header);
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalsIgnoringCase(trim(header.substr(0, eq)), "bytes")) return std::nullopt;
  const std::string_view bounds = trim(header.substr(eq + 1));
  if (bounds.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view firstText = bounds.substr(0, dash);
  const std::string_view lastText = bounds.substr(dash + 1);
  ByteRange range;
  // "bytes=-500" has nothing before the dash, so last becomes 500 and first stays unset. "bytes=-"
  // fails in number, so a range without first has a last, which Resolve relies on.
  if (firstText.empty()) {
    range.last = number(lastText);  // the suffix length
    if (!range.last) return std::nullopt;
    return range;
  }
  range.first = number(firstText);
  if (!range.first) return std::nullopt;
  if (!lastText.empty()) {
    range.last = number(lastText);
    if (!range.last || *range.last < *range.first) return std::nullopt;
  }
  return range;
}

std::optional<SatisfiedRange> Resolve(const ByteRange& range, std::uint64_t size) {
  if (!range.first) {
    // With size 1000, a suffix of 200 gives offset 800; one of 5000 is cut to the whole file, so
    // the subtraction cannot wrap.
    const std::uint64_t suffix = std::min(*range.last, size);
    if (suffix == 0) return std::nullopt;
    return SatisfiedRange{size - suffix, suffix};
  }
  // Also catches an empty file, whatever first is, which keeps size - 1 below from wrapping.
  if (*range.first >= size) return std::nullopt;
  const std::uint64_t last = range.last ? std::min(*range.last, size - 1) : size - 1;
  return SatisfiedRange{*range.first, last - *range.first + 1};
}

Result<restapi::Response> ServeRange(const ByteRange& range, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    return std::unexpected(SystemError("open " + path, errno, ErrorKind::kFile));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  restapi::Response response;
  restapi::SetHeader(response, "Accept-Ranges", "bytes");
  const std::optional<SatisfiedRange> satisfied = Resolve(range, size);
  if (!satisfied) {
    response.status = 416;
    restapi::SetHeader(response, "Content-Range", fmt::format("bytes */{}", size));
    return response;
  }
  auto bytes = readAt(fd.get(), satisfied->offset, satisfied->length);
  if (!bytes) return std::unexpected(bytes.error());
  response.status = 206;
  restapi::SetHeader(response, "Content-Type", "text/plain");
  // The file may have shrunk since fstat (it is emptied when a try starts): the range says
  // what was read.
  const std::uint64_t end = satisfied->offset + bytes->size();
  // end is exclusive but the header's last byte is inclusive: 50 bytes read from offset 100 give
  // "bytes 100-149/SIZE". With no bytes there is no last position, and end - 1 would wrap at
  // offset 0.
  restapi::SetHeader(response, "Content-Range",
                     bytes->empty() ? fmt::format("bytes */{}", size)
                                    : fmt::format("bytes {}-{}/{}", satisfied->offset, end - 1, size));
  if (bytes->empty()) response.status = 416;
  response.body = std::move(*bytes);
  return response;
}

const files::TaskFile* StreamFile(const files::TaskFiles& files, std::string_view stream) {
  // In the order of restapi::kStreamNames.
  const files::TaskFile* const byName[] = {&files.Stdin, &files.Stdout, &files.Stderr};
  // The index ties both arrays together, so a change to kStreamNames must be matched in byName.
  for (std::size_t i = 0; i < std::size(restapi::kStreamNames); i++) {
    if (restapi::kStreamNames[i] == stream) return byName[i];
  }
  return nullptr;
}

}  // namespace kestrane::handlers
