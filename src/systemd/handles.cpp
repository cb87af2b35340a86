/*
 * Picks an error's text, negating sd-bus's negative errno values for strerror when needed.
 */
#include "systemd/handles.h"

#include <cstring>

namespace kestrane::systemd {

const char* BusError::message(int r) const {
  if (error_.message && *error_.message) return error_.message;
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace kestrane::systemd
