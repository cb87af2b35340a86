// The stand-in for systemd's manager: owns the units, serves the Manager interface and the
// unit objects (Unit and Service interfaces) on the bus, runs each unit's main process and
// follows it through systemd's service states, and sends the signals systemd sends.
// Created by main; every method runs on the one event-loop thread.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "systemd/handles.h"
#include "unithost/unit.h"

namespace kestrane::unithost {

class Manager {
 public:
  // `version` is the Version property; its leading digits decide which transient
  // properties are accepted.
  Manager(sd_bus* bus, sd_event* event, std::string version);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Registers the manager object, the unit objects and the subscriber tracking.
  [[nodiscard]] Status Register();

  // Reaps every child that has ended (the unit's main processes and orphans handed to this
  // process as the child subreaper) and moves the units on.
  void ReapChildren();

  // Shutdown: SIGKILL to every unit's processes and every remaining child, all reaped.
  void KillEverything();

  // Bus entry points (static trampolines live in the .cpp).
  int startTransientUnit(sd_bus_message* m, sd_bus_error* error);
  int stopUnit(sd_bus_message* m, sd_bus_error* error);
  int resetFailedUnit(sd_bus_message* m, sd_bus_error* error);
  int getUnit(sd_bus_message* m, sd_bus_error* error);
  int loadUnit(sd_bus_message* m, sd_bus_error* error);
  int subscribe(sd_bus_message* m, sd_bus_error* error);
  int unsubscribe(sd_bus_message* m, sd_bus_error* error);
  int listUnits(sd_bus_message* m, sd_bus_error* error);
  int listUnitsFiltered(sd_bus_message* m, sd_bus_error* error);
  int listUnitsByPatterns(sd_bus_message* m, sd_bus_error* error);
  // Resolves a unit object path: the loaded unit, or a not-found answer for a valid name.
  // `serviceOnly` limits it to ".service" names (the Service interface). Returns 0 for no object.
  int findUnit(const char* path, bool serviceOnly, void** found);
  const std::string& version() const { return version_; }

  // Timer entry points.
  void onRuntimeLimit(Unit& unit);
  void onStopTimeout(Unit& unit);

 private:
  Unit* loadedUnit(const std::string& name);
  std::uint32_t newJob();
  void emitJobNew(std::uint32_t job, const Unit& unit);
  void emitJobRemoved(std::uint32_t job, const std::string& unitName, const char* result);
  void emitUnitSignal(const char* member, const Unit& unit);
  // Unit signals go to subscribers, and about a unit also to the clients that reference it.
  bool unitSignalsWanted(const Unit& unit) const;
  // Answers ListUnits (no arguments), ListUnitsFiltered (states) or ListUnitsByPatterns
  // (states, name patterns): every loaded unit matching them.
  int replyUnitList(sd_bus_message* m, bool states, bool patterns);

  // Unit life: each of these may end by collecting the unit, so callers must not touch
  // `unit` afterwards.
  void startMainProcess(Unit& unit, std::uint32_t job);
  void onMainExit(Unit& unit, int code, int status);
  void enterStopSignal(Unit& unit, int sig);
  void enterFinal(Unit& unit);
  void maybeCollect(Unit& unit);
  static int onReferencesDropped(sd_bus_track* track, void* userdata);

  void setState(Unit& unit, SubState state);
  void emitChanged(const Unit& unit);
  bool processesLeft(const Unit& unit) const;
  void signalProcesses(const Unit& unit, int sig) const;
  void armTimer(Unit& unit, systemd::EventSourcePtr& timer, std::uint64_t usec, bool runtime);

  // Constant after construction.
  sd_bus* const bus_;
  sd_event* const event_;
  const std::string version_;
  const int majorVersion_;

  std::map<std::string, std::unique_ptr<Unit>> units_;
  Unit notFound_;  // filled by findUnit for names with no unit
  systemd::TrackPtr subscribers_;
  std::uint32_t lastJob_ = 0;
  systemd::SlotPtr managerSlot_, unitSlot_, serviceSlot_;
};

}  // namespace kestrane::unithost
