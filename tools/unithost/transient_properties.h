// Reads the a(sv) property list of StartTransientUnit into UnitSettings, accepting the
// properties a service started by the starter uses and refusing every other one as systemd
// does (PropertyReadOnly), including those newer than the systemd version being imitated.
// Called by Manager on the event-loop thread.
#pragma once

#include <systemd/sd-bus.h>

#include "unithost/unit.h"

namespace kestrane::unithost {

// Reads the whole array from `m` (positioned at it). On failure returns a negative errno
// with `error` set to the D-Bus error to answer. `systemdVersion` is the major version.
int ReadTransientProperties(sd_bus_message* m, int systemdVersion, UnitSettings& settings, sd_bus_error* error);

// Checks what a start needs beyond single properties (exactly one ExecStart entry).
int CheckStartable(const UnitSettings& settings, sd_bus_error* error);

}  // namespace kestrane::unithost
