/*
 * Looks up request headers by name whatever their case, and takes the body off answers to HEAD
 * requests.
 */
#include "restapi/http_message.h"

#include <algorithm>
#include <cctype>

namespace kestrane::restapi {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Taking the bytes as unsigned char keeps values above 127 from reaching std::tolower as
  // negative numbers.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Response WithoutBodyForHead(const Request& request, Response response) {
  if (request.method == "HEAD") response.body.clear();
  return response;
}

}  // namespace kestrane::restapi
