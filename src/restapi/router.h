// The router of the API: path cleaning, matching a request path against the path templates of
// one method ("/tasks/{id}"), and the percent-decoding of matched parameters. Built once by the
// request dispatch before the first request; read-only afterwards, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::restapi {

// The path with dot segments and repeated or trailing slashes removed ("/a/./b//c/" -> "/a/b/c").
std::string CleanPath(std::string_view path);

// Percent-decoding; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view text);

// The path of a request target, still percent-encoded: the query and fragment cut off, the
// scheme and authority of an absolute target dropped.
std::string_view EscapedPath(std::string_view target);

// The path an escaped path names: percent-decoded (kept as it is when it does not decode), then
// cleaned. What the API's documents and pages are matched against.
std::string DecodedCleanPath(std::string_view escaped);

struct PathParam {
  std::string name;
  std::string value;     // percent-decoded, or as sent when it does not decode
  bool escaped = false;  // the segment as sent held a percent escape
};

class Router {
 public:
  // Adds a route for `method` (upper case) and `pathTemplate`; `id` is returned on a match.
  void Add(std::string method, std::string_view pathTemplate, std::size_t id);

  struct Match {
    std::size_t id = 0;
    std::vector<PathParam> params;
  };
  // Matches a cleaned, still escaped path among the routes of `method` (compared in upper
  // case). A template segment "{name}" takes exactly one path segment; a literal segment is
  // preferred to a parameter at the same place.
  std::optional<Match> Lookup(std::string_view method, std::string_view path) const;

  // The methods, other than `method`, that have a route for `path`, in the order added.
  std::vector<std::string> OtherMethods(std::string_view method, std::string_view path) const;

  // The same, each with the id of its route for `path`.
  struct OtherRoute {
    std::string method;
    std::size_t id = 0;
  };
  std::vector<OtherRoute> OtherRoutes(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::size_t id = 0;
  };

  // The routes of `method` that match, best first.
  std::optional<std::pair<const Route*, std::vector<std::string_view>>> find(std::string_view method,
                                                                             std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace kestrane::restapi
