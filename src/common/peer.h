// The process at the other end of a client's connection, as the kernel names it when the
// connection is accepted (SO_PEERCRED) with the name it runs under (/proc/PID/comm): who asked
// for a change. The API server reads it once per connection; requests carry it to the
// handlers, which log it and record it with the change's event. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::common {

struct Peer {
  std::int64_t uid = 0;
  std::int64_t pid = 0;
  // The process's name, printable ASCII of at most kMaxPeerName characters; empty when it
  // could not be read (the process is gone, or in a PID namespace of its own).
  std::string name;

  bool operator==(const Peer&) const = default;
};

inline constexpr std::size_t kMaxPeerName = 64;

// The peer of a connected UNIX socket; nothing for another kind of socket or when the kernel
// does not say.
[[nodiscard]] std::optional<Peer> ReadSocketPeer(int fd);

// `raw` (a process's name as another program set it) made safe to log and show: cut to
// kMaxPeerName bytes, a trailing newline dropped, each byte outside printable ASCII replaced
// by '?'.
[[nodiscard]] std::string PrintablePeerName(std::string_view raw);

// "peer uid=1000 pid=4242 name=kestranectl" (no name part when it is unknown); "an unknown
// peer" for none.
[[nodiscard]] std::string FormatPeer(const std::optional<Peer>& peer);

}  // namespace kestrane::common
