/*
 * Maps a unit's sub-state to the two strings reported for it. The second mapping is coarser:
 * Exited still counts as active, and both stop phases share deactivating.
 */
#include "unithost/unit.h"

namespace kestrane::unithost {

std::string_view SubStateName(SubState state) {
  switch (state) {
    case SubState::Dead:
      return "dead";
    case SubState::Running:
      return "running";
    case SubState::Exited:
      return "exited";
    case SubState::StopSigterm:
      return "stop-sigterm";
    case SubState::StopSigkill:
      return "stop-sigkill";
    case SubState::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "dead";
}

std::string_view ActiveStateName(SubState state) {
  switch (state) {
    case SubState::Dead:
      return "inactive";
    case SubState::Running:
    case SubState::Exited:
      return "active";
    case SubState::StopSigterm:
    case SubState::StopSigkill:
      return "deactivating";
    case SubState::Failed:
      return "failed";
  }
  return "inactive";
}

}  // namespace kestrane::unithost
