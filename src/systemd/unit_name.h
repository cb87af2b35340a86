// Unit names as systemd accepts them, the name the starter builds from --unit, and the
// bus object path of a unit. Used by the service, unithost and unitspawn. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::systemd {

// The type suffix of a valid unit name ("service" for "a.service"), or nothing when the
// name is not a valid unit name: characters [A-Za-z0-9:_.\-\\], at most one "@" right
// before or inside the instance part, a known type suffix, shorter than 256 bytes.
std::optional<std::string_view> UnitType(std::string_view name);

// The unit name for a name given on a command line: characters systemd does not allow are
// written as "\xNN" ("/" becomes "-"), and ".service" is added unless the name already ends
// in a known type suffix.
std::string MangleServiceName(std::string_view name);

// "/org/freedesktop/systemd1/unit/" and the name with every byte outside [A-Za-z0-9]
// (and a leading digit) written as "_xx".
std::string UnitObjectPath(std::string_view name);

}  // namespace kestrane::systemd
