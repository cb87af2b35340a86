// The fixed names of systemd's D-Bus API (bus name, paths, interfaces, error names) shared
// by the service's D-Bus client, the stand-in manager and the starter. Constants only; any thread.
#pragma once

namespace kestrane::systemd {

inline constexpr char kBusName[] = "org.freedesktop.systemd1";
inline constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
inline constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
inline constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
inline constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
inline constexpr char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit";
inline constexpr char kJobPathPrefix[] = "/org/freedesktop/systemd1/job/";

inline constexpr char kErrorNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
inline constexpr char kErrorUnitExists[] = "org.freedesktop.systemd1.UnitExists";
inline constexpr char kErrorAlreadySubscribed[] = "org.freedesktop.systemd1.AlreadySubscribed";
inline constexpr char kErrorNotSubscribed[] = "org.freedesktop.systemd1.NotSubscribed";

}  // namespace kestrane::systemd
