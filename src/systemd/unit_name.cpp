/*
 * Checks unit names, turns command-line text into a unit name and encodes names for bus object
 * paths. The mangling first asks the validity check and returns an accepted name unchanged, and
 * only other text is rewritten byte by byte. The functions share just the constants and character
 * tests here and keep no state.
 */
#include "systemd/unit_name.h"

#include <array>

#include <fmt/format.h>

#include "systemd/names.h"

namespace kestrane::systemd {
namespace {

constexpr std::array<std::string_view, 11> kTypes{
    "service", "socket", "target", "device", "mount", "automount", "swap", "timer", "path", "slice", "scope",
};
constexpr std::size_t kMaxNameLength = 256;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isNameChar(char c) { return isAlnum(c) || c == ':' || c == '_' || c == '.' || c == '-' || c == '\\'; }

bool isKnownType(std::string_view type) {
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

// Splits at the last dot, so "a.b.service" has the stem "a.b" and the type "service". The returned
// view points into the caller's buffer and is valid only as long as that is.
std::optional<std::string_view> UnitType(std::string_view name) {
  if (name.empty() || name.size() >= kMaxNameLength) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view type = name.substr(dot + 1);
  if (!isKnownType(type)) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  const auto at = stem.find('@');
  if (at == 0 || (at != std::string_view::npos && stem.find('@', at + 1) != std::string_view::npos))
    return std::nullopt;
  for (char c : stem) {
    if (c != '@' && !isNameChar(c)) return std::nullopt;
  }
  return type;
}

std::string MangleServiceName(std::string_view name) {
  if (UnitType(name)) return std::string(name);
  std::string out;
  for (char c : name) {
    if (c == '/') {
      out += '-';
    } else if (isNameChar(c) || c == '@') {
      out += c;
    } else {
      // The cast keeps bytes from 0x80 up from formatting as negative numbers where char is
      // signed.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  const auto dot = out.rfind('.');
  if (dot == std::string::npos || !isKnownType(std::string_view(out).substr(dot + 1))) out += ".service";
  return out;
}

std::string UnitObjectPath(std::string_view name) {
  std::string path = std::string(kUnitPathPrefix) + "/";
  if (name.empty()) return path + "_";
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    // "_" is escaped too, as "_5f", so an escape can't be confused with a literal underscore;
    // "a.service" ends as "a_2eservice".
    if (isAlnum(c) && !(i == 0 && c >= '0' && c <= '9')) {
      path += c;
    } else {
      path += fmt::format("_{:02x}", static_cast<unsigned char>(c));
    }
  }
  return path;
}

}  // namespace kestrane::systemd
