/*
 * Cuts the path out of a request target, normalises it and finds the route that serves it. Add
 * stores templates as segments; Lookup splits an already cleaned path the same way and compares
 * the two place by place. Matching runs on the escaped text and only the segments taken by
 * parameters are decoded afterwards, so an encoded slash cannot split a segment. Lookup and
 * OtherRoutes share find, which settles which of several matching routes wins.
 */
#include "restapi/router.h"

#include <algorithm>
#include <cctype>

namespace kestrane::restapi {
namespace {

// The parts are views into the argument, whose text must outlive them. "/" gives no parts, while
// "/a/" gives "a" and an empty part, which find refuses to a parameter.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return parts;
  while (true) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char above 127 may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, but never an earlier ".." that was kept. At the root it
      // is dropped, so "/a/../../b" gives "/b"; a relative "a/../../b" gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3 and gives "A", "%4"
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view EscapedPath(std::string_view target) {
  if (!target.starts_with('/')) {
    // An absolute target: scheme "://" authority path.
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  // The result views the caller's target, or a literal "/" for an absolute target without a path.
  // Without "?" or "#" the search gives npos and substr keeps everything.
  return target.substr(0, target.find_first_of("?#"));
}

std::string DecodedCleanPath(std::string_view escaped) {
  // Decoding comes before cleaning so that encoded dots count as dot segments: "/a/%2e%2e/b"
  // becomes "/b".
  const std::optional<std::string> decoded = PathUnescape(escaped);
  return CleanPath(decoded ? std::string_view(*decoded) : escaped);
}

void Router::Add(std::string method, std::string_view pathTemplate, std::size_t id) {
  Route route{upper(method), {}, id};
  for (std::string_view part : split(pathTemplate)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

// The returned pointer refers into routes_ and is good only until the next Add; the parts view the
// caller's path.
std::optional<std::pair<const Router::Route*, std::vector<std::string_view>>> Router::find(
    std::string_view method, std::string_view path) const {
  const std::string wanted = upper(method);
  const std::vector<std::string_view> parts = split(path);
  const Route* best = nullptr;
  std::vector<bool> bestLiterals;
  for (const Route& route : routes_) {
    if (route.method != wanted || route.segments.size() != parts.size()) continue;
    std::vector<bool> literals;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; i++) {
      const Segment& segment = route.segments[i];
      literals.push_back(!segment.param);
      ok = segment.param ? !parts[i].empty() : segment.text == parts[i];
    }
    // The flags compare lexicographically with true above false, so the leftmost difference
    // decides: for "/tasks/stats", a literal route {true, true} beats "/tasks/{id}" with {true,
    // false}. On a tie the route added first stays.
    if (ok && (best == nullptr || literals > bestLiterals)) {
      best = &route;
      bestLiterals = std::move(literals);
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::make_pair(best, parts);
}

std::optional<Router::Match> Router::Lookup(std::string_view method, std::string_view path) const {
  auto found = find(method, path);
  if (!found) return std::nullopt;
  const auto& [route, parts] = *found;
  Match match{route->id, {}};
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (!route->segments[i].param) continue;
    // Decoded only now, after the split: "a%2Fb" arrives as one parameter with the value "a/b".
    std::optional<std::string> decoded = PathUnescape(parts[i]);
    match.params.push_back({route->segments[i].text, decoded ? std::move(*decoded) : std::string(parts[i]),
                            parts[i].find('%') != std::string_view::npos});
  }
  return match;
}

std::vector<std::string> Router::OtherMethods(std::string_view method, std::string_view path) const {
  std::vector<std::string> methods;
  for (OtherRoute& other : OtherRoutes(method, path)) methods.push_back(std::move(other.method));
  return methods;
}

std::vector<Router::OtherRoute> Router::OtherRoutes(std::string_view method, std::string_view path) const {
  const std::string own = upper(method);
  std::vector<OtherRoute> others;
  for (const Route& route : routes_) {
    // One entry per method is enough, since find already picks that method's best route, which
    // need not be the one at hand.
    if (route.method == own ||
        std::ranges::any_of(others, [&](const OtherRoute& other) { return other.method == route.method; })) {
      continue;
    }
    if (auto found = find(route.method, path)) others.push_back({route.method, found->first->id});
  }
  return others;
}

}  // namespace kestrane::restapi
