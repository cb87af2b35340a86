// The D-Bus face of the manager: vtables, method handlers, property getters and signals.
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "systemd/names.h"
#include "systemd/unit_name.h"
#include "unithost/manager.h"
#include "unithost/transient_properties.h"

namespace kestrane::unithost {
namespace {

using namespace systemd;

// Turns D-Bus calls into Manager calls, and the Manager's events into signals. Register hangs
// three vtables on the bus: one at the manager's path and two below the unit prefix, where
// findUnit maps an object path to the Unit that the property getters then read. The methods that
// start, stop or reset a unit check their arguments, send the reply and only then change state and
// emit, so a client knows its job's path before signals about that job arrive. A negative return
// makes sd-bus answer with an error. All of this shares the unit map, job counter and subscriber
// track with the life-cycle methods.
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
// StartTransientUnit and StopUnit refuse a mode outside this list. An accepted mode has no further
// effect: "fail" and "replace" lead to the same steps.
constexpr std::array<std::string_view, 8> kJobModes{
    "fail",       "replace", "replace-irreversibly", "isolate", "flush", "ignore-dependencies", "ignore-requirements",
    "triggering",
};

// sd-bus hands user data over untyped, so the cast must match the registration: method handlers
// and find callbacks get the Manager, while getters of the unit vtables get the Unit that the find
// callback stored. The compiler cannot catch a mix-up.
Manager& manager(void* userdata) { return *static_cast<Manager*>(userdata); }
const Unit& unitOf(void* userdata) { return *static_cast<const Unit*>(userdata); }

bool isJobMode(std::string_view mode) {
  for (std::string_view m : kJobModes) {
    if (m == mode) return true;
  }
  return false;
}

std::string jobPath(std::uint32_t job) { return kJobPathPrefix + std::to_string(job); }

// Method trampolines: sd-bus calls plain functions with the Manager as user data.
template <int (Manager::*Method)(sd_bus_message*, sd_bus_error*)>
int call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // The method is a template argument, so each vtable entry gets its own plain function and needs
  // no lookup at run time. Note that sd-bus passes the user data between message and error.
  return (manager(userdata).*Method)(m, error);
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", manager(userdata).version().c_str());
}

// The signature strings are a contract with the handlers, which must read arguments of these types
// in this order; sd-bus rejects a call with another signature before the handler runs. sd-bus
// refers to the table as long as it is registered, hence its static lifetime. The signal entries
// serve introspection; sending is up to the emit methods.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "s", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // Changing methods keep sd-bus's privilege check (root, or the same user as unithost),
    // as systemd keeps them behind its authorisation; reading ones are open to all.
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", call<&Manager::startTransientUnit>, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", call<&Manager::stopUnit>, 0),
    SD_BUS_METHOD("ResetFailedUnit", "s", "", call<&Manager::resetFailedUnit>, 0),
    SD_BUS_METHOD("GetUnit", "s", "o", call<&Manager::getUnit>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LoadUnit", "s", "o", call<&Manager::loadUnit>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", call<&Manager::listUnits>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsFiltered", "as", "a(ssssssouso)", call<&Manager::listUnitsFiltered>,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsByPatterns", "asas", "a(ssssssouso)", call<&Manager::listUnitsByPatterns>,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", call<&Manager::subscribe>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unsubscribe", "", "", call<&Manager::unsubscribe>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("UnitNew", "so", 0),
    SD_BUS_SIGNAL("UnitRemoved", "so", 0),
    SD_BUS_SIGNAL("JobNew", "uos", 0),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

// A getter reading one expression of the Unit found for the object path.
#define UNIT_GETTER(signature, expression)                                                                   \
  [](sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) { \
    [[maybe_unused]] const Unit& unit = unitOf(userdata);                                                    \
    return sd_bus_message_append(reply, signature, expression);                                              \
  }

// A loaded unit reports a pair of empty strings. For the placeholder from findUnit the pair holds
// an error name and a message, which is how a client that used LoadUnit on an unknown name learns
// the reason.
int getLoadError(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const Unit& unit = unitOf(userdata);
  if (unit.loaded) return sd_bus_message_append(reply, "(ss)", "", "");
  const std::string message = "Unit " + unit.name + " not found.";
  return sd_bus_message_append(reply, "(ss)", kErrorNoSuchUnit, message.c_str());
}

// The first failed append sticks in r: the remaining elements are skipped, the container stays
// open and the error goes back to sd-bus.
int getEnvironment(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& a : unitOf(userdata).settings.environment) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", a.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int getEnvironmentFiles(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(sb)");
  for (const EnvironmentFile& f : unitOf(userdata).settings.environmentFiles) {
    // The cast is needed because D-Bus type 'b' is read from the variable arguments as an int.
    if (r >= 0) r = sd_bus_message_append(reply, "(sb)", f.path.c_str(), static_cast<int>(f.ignoreMissing));
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

constexpr auto kConst = SD_BUS_VTABLE_PROPERTY_CONST;
// emitChanged names no properties, so sd-bus sends exactly those carrying this flag. A property
// whose field can change while the unit is loaded needs it, or clients keep an old value.
constexpr auto kChanges = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// Getter arguments pass through C variable arguments, so an expression's type must fit its
// signature letter: 't' takes 64 bits, 'u' and 'i' take 32. The state names are passed by data(),
// which needs them null-terminated. For "as", the argument 0 is the element count and yields an
// empty array.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", UNIT_GETTER("s", unit.name.c_str()), 0, kConst),
    SD_BUS_PROPERTY(
        "Description", "s",
        UNIT_GETTER("s", (unit.settings.description.empty() ? unit.name : unit.settings.description).c_str()), 0,
        kConst),
    SD_BUS_PROPERTY("LoadState", "s", UNIT_GETTER("s", unit.loaded ? "loaded" : "not-found"), 0, kConst),
    SD_BUS_PROPERTY("ActiveState", "s", UNIT_GETTER("s", ActiveStateName(unit.state).data()), 0, kChanges),
    SD_BUS_PROPERTY("SubState", "s", UNIT_GETTER("s", SubStateName(unit.state).data()), 0, kChanges),
    SD_BUS_PROPERTY("StateChangeTimestamp", "t", UNIT_GETTER("t", unit.stateChangeRealtime), 0, kChanges),
    SD_BUS_PROPERTY("StateChangeTimestampMonotonic", "t", UNIT_GETTER("t", unit.stateChangeMonotonic), 0, kChanges),
    SD_BUS_PROPERTY("LoadError", "(ss)", getLoadError, 0, kConst),
    SD_BUS_PROPERTY("Transient", "b", UNIT_GETTER("b", static_cast<int>(unit.loaded)), 0, kConst),
    // No unit of the stand-in triggers another; systemctl stop asks.
    SD_BUS_PROPERTY("TriggeredBy", "as", UNIT_GETTER("as", 0), 0, kConst),
    SD_BUS_PROPERTY("Triggers", "as", UNIT_GETTER("as", 0), 0, kConst),
    SD_BUS_VTABLE_END,
};

// Served for ".service" names only, through findServiceUnit. MainPID drops to 0 when the main
// process has been reaped, whereas ExecMainPID keeps the number, so a client can still tell which
// process the exit code and status belong to.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", UNIT_GETTER("s", "simple"), 0, kConst),
    SD_BUS_PROPERTY("Result", "s", UNIT_GETTER("s", unit.result.c_str()), 0, kChanges),
    SD_BUS_PROPERTY("RemainAfterExit", "b", UNIT_GETTER("b", static_cast<int>(unit.settings.remainAfterExit)), 0,
                    kConst),
    SD_BUS_PROPERTY("User", "s", UNIT_GETTER("s", unit.settings.user.c_str()), 0, kConst),
    SD_BUS_PROPERTY("Environment", "as", getEnvironment, 0, kConst),
    SD_BUS_PROPERTY("EnvironmentFiles", "a(sb)", getEnvironmentFiles, 0, kConst),
    SD_BUS_PROPERTY("RuntimeMaxUSec", "t", UNIT_GETTER("t", unit.settings.runtimeMaxUsec), 0, kConst),
    SD_BUS_PROPERTY("TimeoutStopUSec", "t", UNIT_GETTER("t", unit.settings.timeoutStopUsec), 0, kConst),
    SD_BUS_PROPERTY("MainPID", "u", UNIT_GETTER("u", unit.mainPid), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainStartTimestamp", "t", UNIT_GETTER("t", unit.execMainStartRealtime), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainStartTimestampMonotonic", "t", UNIT_GETTER("t", unit.execMainStartMonotonic), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainExitTimestamp", "t", UNIT_GETTER("t", unit.execMainExitRealtime), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainExitTimestampMonotonic", "t", UNIT_GETTER("t", unit.execMainExitMonotonic), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainPID", "u", UNIT_GETTER("u", unit.execMainPid), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainCode", "i", UNIT_GETTER("i", unit.execMainCode), 0, kChanges),
    SD_BUS_PROPERTY("ExecMainStatus", "i", UNIT_GETTER("i", unit.execMainStatus), 0, kChanges),
    SD_BUS_VTABLE_END,
};

#undef UNIT_GETTER

// The pointer stored in found becomes the user data of the getters. Returning 0 tells sd-bus that
// the path has no such interface.
int findAnyUnit(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  return manager(userdata).findUnit(path, false, found);
}

int findServiceUnit(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  return manager(userdata).findUnit(path, true, found);
}

// Reads the unit name argument and checks that it names a unit.
int readUnitName(sd_bus_message* m, std::string& name, sd_bus_error* error) {
  // The string belongs to the message, so it is copied into name before the caller reads on.
  const char* s = nullptr;
  const int r = sd_bus_message_read(m, "s", &s);
  if (r < 0) return r;
  name = s;
  // sd_bus_error_setf returns a negative value for this error, so the callers' test for r < 0 also
  // covers an invalid name.
  if (!UnitType(name)) return sd_bus_error_setf(error, kInvalidArgs, "Unit name %s is not valid.", s);
  return 0;
}

// The result is negative, so a handler can return it directly and sd-bus sends the error reply.
int noSuchUnit(sd_bus_error* error, const std::string& name) {
  return sd_bus_error_setf(error, kErrorNoSuchUnit, "Unit %s not loaded.", name.c_str());
}

}  // namespace

// The slots are declared last and therefore destroyed first: the bus stops routing calls to this
// object before the subscriber track and the units go.
Manager::~Manager() = default;

// Has to run before the bus name is requested. The vtables keep the address of this object as user
// data, so the Manager must stay where it is while the slots exist.
Status Manager::Register() {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(bus_, &slot, kManagerPath, kManagerInterface, kManagerVtable, this);
  if (r < 0) return Fail("Failed to register the manager object: {}", std::strerror(-r));
  managerSlot_.reset(slot);
  // A fallback vtable covers all paths below the prefix. Units can therefore come and go without
  // being registered one by one; the find callback decides for each path whether an object exists.
  r = sd_bus_add_fallback_vtable(bus_, &slot, kUnitPathPrefix, kUnitInterface, kUnitVtable, findAnyUnit, this);
  if (r < 0) return Fail("Failed to register the unit objects: {}", std::strerror(-r));
  unitSlot_.reset(slot);
  r = sd_bus_add_fallback_vtable(bus_, &slot, kUnitPathPrefix, kServiceInterface, kServiceVtable, findServiceUnit,
                                 this);
  if (r < 0) return Fail("Failed to register the service objects: {}", std::strerror(-r));
  serviceSlot_.reset(slot);
  sd_bus_track* track = nullptr;
  // No callback is needed for an empty track, since unitSignalsWanted asks for the count when it
  // matters. sd-bus itself drops clients that leave the bus.
  r = sd_bus_track_new(bus_, &track, nullptr, nullptr);
  if (r < 0) return Fail("Failed to track subscribers: {}", std::strerror(-r));
  subscribers_.reset(track);
  return {};
}

int Manager::findUnit(const char* path, bool serviceOnly, void** found) {
  char* decoded = nullptr;
  // Undoes the escaping of object paths: a last element "job_2d1_2eservice" decodes to
  // "job-1.service". A result of 0 means that the path lies outside the prefix, a negative one
  // that decoding failed; both count as no object.
  if (sd_bus_path_decode(path, kUnitPathPrefix, &decoded) <= 0) return 0;
  std::string name(decoded);
  free(decoded);
  const auto type = UnitType(name);
  if (!type || (serviceOnly && *type != "service")) return 0;
  if (Unit* unit = loadedUnit(name)) {
    *found = unit;
    return 1;
  }
  // One placeholder serves all unknown names. It is wiped so that nothing from the previous lookup
  // shows through, and the next such lookup overwrites it, so the pointer must not be kept.
  notFound_ = Unit{};
  notFound_.name = name;
  notFound_.objectPath = path;
  // The getters go by this flag when they report "not-found" and the load error.
  notFound_.loaded = false;
  *found = &notFound_;
  return 1;
}

// The map holds units by pointer, so the result stays valid while other units are added or
// removed, but not after maybeCollect has erased this one.
Unit* Manager::loadedUnit(const std::string& name) {
  const auto it = units_.find(name);
  return it == units_.end() ? nullptr : it->second.get();
}

// Counts up before returning, so the first job is number 1.
std::uint32_t Manager::newJob() { return ++lastJob_; }

bool Manager::unitSignalsWanted(const Unit& unit) const {
  // Signals are broadcast, so a single interested client is enough for them to be sent.
  return sd_bus_track_count(subscribers_.get()) > 0 || unit.referenced();
}

// Sent whether or not someone has subscribed, unlike the unit signals, which unitSignalsWanted can
// hold back.
void Manager::emitJobNew(std::uint32_t job, const Unit& unit) {
  sd_bus_emit_signal(bus_, kManagerPath, kManagerInterface, "JobNew", "uos", job, jobPath(job).c_str(),
                     unit.name.c_str());
}

// A client waiting for its job compares this path with the one from the method reply. The result
// is "done", or "failed" when the main process could not be started.
void Manager::emitJobRemoved(std::uint32_t job, const std::string& unitName, const char* result) {
  sd_bus_emit_signal(bus_, kManagerPath, kManagerInterface, "JobRemoved", "uoss", job, jobPath(job).c_str(),
                     unitName.c_str(), result);
}

void Manager::emitUnitSignal(const char* member, const Unit& unit) {
  if (!unitSignalsWanted(unit)) return;
  sd_bus_emit_signal(bus_, kManagerPath, kManagerInterface, member, "so", unit.name.c_str(), unit.objectPath.c_str());
}

// sd-bus collects the values by itself, through the find callbacks and getters. The unit must
// therefore be in units_ and have its fields up to date; once erased, its path would resolve to
// the not-found placeholder.
void Manager::emitChanged(const Unit& unit) {
  if (!unitSignalsWanted(unit)) return;
  // systemd sends the type's interface first, then the Unit interface.
  int r = sd_bus_emit_properties_changed_strv(bus_, unit.objectPath.c_str(), kServiceInterface, nullptr);
  if (r >= 0) r = sd_bus_emit_properties_changed_strv(bus_, unit.objectPath.c_str(), kUnitInterface, nullptr);
  if (r < 0) logger::Warn("Unit {}: cannot send PropertiesChanged: {}", unit.name, std::strerror(-r));
}

int Manager::startTransientUnit(sd_bus_message* m, sd_bus_error* error) {
  const char* nameArg = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &nameArg, &mode);
  if (r < 0) return r;
  const std::string name = nameArg;
  if (!isJobMode(mode)) return sd_bus_error_setf(error, kInvalidArgs, "Job mode %s is invalid.", mode);
  const auto type = UnitType(name);
  if (!type) return sd_bus_error_set(error, kInvalidArgs, "Invalid unit name or type.");
  if (*type != "service") {
    return sd_bus_error_setf(error, kInvalidArgs, "Unit type %s is not supported by this manager.",
                             std::string(*type).c_str());
  }
  // A failed unit, or a dead one that a client references, is still loaded and keeps its name
  // taken until it is collected.
  if (loadedUnit(name)) {
    return sd_bus_error_setf(error, kErrorUnitExists, "Unit %s was already loaded or has a fragment file.",
                             name.c_str());
  }

  auto unit = std::make_unique<Unit>();
  unit->name = name;
  unit->objectPath = UnitObjectPath(name);
  // The message is read strictly front to back, so the properties have to be consumed before the
  // auxiliary units' container can be entered.
  if ((r = ReadTransientProperties(m, majorVersion_, unit->settings, error)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sa(sv))")) < 0) return r;
  // Gives non-zero at the end of the container, here meaning an empty list, and 0 when an
  // auxiliary unit follows.
  if ((r = sd_bus_message_at_end(m, false)) < 0) return r;
  if (r == 0) return sd_bus_error_set(error, kInvalidArgs, "Auxiliary units are not supported by this manager.");
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = CheckStartable(unit->settings, error)) < 0) return r;

  if (unit->settings.addRef) {
    sd_bus_track* track = nullptr;
    // The callback gets the Unit's raw address. Moving the unique_ptr into units_ later transfers
    // ownership but leaves the object in place, so the address stays right.
    if ((r = sd_bus_track_new(bus_, &track, onReferencesDropped, unit.get())) < 0) return r;
    unit->references.reset(track);
    // Counts the caller as the client holding the unit. While the track has members, maybeCollect
    // leaves the unit loaded, so its result can be read after it ends.
    if ((r = sd_bus_track_add_sender(track, m)) < 0) return r;
  }
  unit->owner = this;
  const std::uint32_t job = newJob();
  // If the reply cannot be sent, the unit is dropped here, before it is listed or a process
  // exists. After a sent reply there is no way back to an error: a failed start is reported
  // through JobRemoved.
  if ((r = sd_bus_reply_method_return(m, "o", jobPath(job).c_str())) < 0) return r;
  Unit& added = *(units_[name] = std::move(unit));
  emitUnitSignal("UnitNew", added);
  emitJobNew(job, added);
  // systemd announces the queued job with the unit's properties, its SubState still dead.
  emitChanged(added);
  // Settles the job itself, with JobRemoved as "done" or "failed". The 1 returned below tells
  // sd-bus that the call is handled and needs no further reply.
  startMainProcess(added, job);
  return 1;
}

int Manager::stopUnit(sd_bus_message* m, sd_bus_error* error) {
  std::string name;
  int r = readUnitName(m, name, error);
  if (r < 0) return r;
  const char* mode = nullptr;
  if ((r = sd_bus_message_read(m, "s", &mode)) < 0) return r;
  if (!isJobMode(mode)) return sd_bus_error_setf(error, kInvalidArgs, "Job mode %s is invalid.", mode);
  Unit* unit = loadedUnit(name);
  if (unit == nullptr) return noSuchUnit(error, name);

  const std::uint32_t job = newJob();
  // The reply goes out while the unit may still be stopping; the end is announced by JobRemoved.
  if ((r = sd_bus_reply_method_return(m, "o", jobPath(job).c_str())) < 0) return r;
  emitJobNew(job, *unit);
  switch (unit->state) {
    case SubState::Running:
    case SubState::Exited:
      logger::Info("Stopping unit {}", name);
      // Queued before the stop begins, because enterStopSignal goes straight to enterFinal when no
      // process is left, and enterFinal settles the jobs in this list.
      unit->pendingStopJobs.push_back(job);
      enterStopSignal(*unit, SIGTERM);
      break;
    case SubState::StopSigterm:
    case SubState::StopSigkill:
      unit->pendingStopJobs.push_back(job);  // ends together with the stop under way
      break;
    case SubState::Dead:
    case SubState::Failed:
      // Nothing is left to stop, so the job ends at once. maybeCollect then erases a dead unit
      // that is no longer held, while a failed one stays until ResetFailedUnit.
      emitJobRemoved(job, name, "done");
      maybeCollect(*unit);
      break;
  }
  return 1;
}

int Manager::resetFailedUnit(sd_bus_message* m, sd_bus_error* error) {
  std::string name;
  int r = readUnitName(m, name, error);
  if (r < 0) return r;
  Unit* unit = loadedUnit(name);
  if (unit == nullptr) return noSuchUnit(error, name);
  if ((r = sd_bus_reply_method_return(m, "")) < 0) return r;
  // Cleared in whatever state the unit is; enterFinal later reads this field to choose between
  // Dead and Failed.
  unit->result = "success";
  if (unit->state == SubState::Failed) {
    // Dead is the only state that maybeCollect accepts, so this step is what frees a failed unit's
    // name for a new start.
    setState(*unit, SubState::Dead);
    emitChanged(*unit);
    maybeCollect(*unit);
  }
  return 1;
}

// Answers only for loaded units, unlike loadUnit, which gives a path for a valid name even when no
// such unit exists; the properties at that path then say "not-found".
int Manager::getUnit(sd_bus_message* m, sd_bus_error* error) {
  std::string name;
  const int r = readUnitName(m, name, error);
  if (r < 0) return r;
  if (loadedUnit(name) == nullptr) return noSuchUnit(error, name);
  return sd_bus_reply_method_return(m, "o", UnitObjectPath(name).c_str());
}

int Manager::loadUnit(sd_bus_message* m, sd_bus_error* error) {
  std::string name;
  const int r = readUnitName(m, name, error);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "o", UnitObjectPath(name).c_str());
}

// Subscribers are tracked by the sender's bus name, at most once each, so one Unsubscribe undoes
// one Subscribe. A message without a sender offers nothing to track.
int Manager::subscribe(sd_bus_message* m, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr) return sd_bus_error_set(error, kInvalidArgs, "Subscribing needs a bus peer.");
  if (sd_bus_track_count_name(subscribers_.get(), sender) > 0) {
    return sd_bus_error_set(error, kErrorAlreadySubscribed, "Client is already subscribed.");
  }
  const int r = sd_bus_track_add_name(subscribers_.get(), sender);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

int Manager::unsubscribe(sd_bus_message* m, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || sd_bus_track_count_name(subscribers_.get(), sender) <= 0) {
    return sd_bus_error_set(error, kErrorNotSubscribed, "Client is not subscribed.");
  }
  const int r = sd_bus_track_remove_name(subscribers_.get(), sender);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

int Manager::listUnits(sd_bus_message* m, sd_bus_error*) { return replyUnitList(m, false, false); }
int Manager::listUnitsFiltered(sd_bus_message* m, sd_bus_error*) { return replyUnitList(m, true, false); }
int Manager::listUnitsByPatterns(sd_bus_message* m, sd_bus_error*) { return replyUnitList(m, true, true); }

int Manager::replyUnitList(sd_bus_message* m, bool states, bool patterns) {
  std::vector<std::string> wantedStates, wantedPatterns;
  // The order of the pairs is the order of the arguments in the message: states first, then
  // patterns. An argument the method lacks is not read.
  for (auto [wanted, into] : {std::pair{states, &wantedStates}, std::pair{patterns, &wantedPatterns}}) {
    if (!wanted) continue;
    char** strv = nullptr;
    const int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0) return r;
    // sd_bus_message_read_strv hands over both the strings and the array, so both are freed here.
    // For an empty list the array can be null.
    for (char** s = strv; s && *s; s++) {
      into->emplace_back(*s);
      free(*s);
    }
    free(strv);
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  // Takes over the message, so the early returns below release it.
  const MessagePtr owned(reply);
  if ((r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)")) < 0) return r;
  for (const auto& [name, unit] : units_) {
    const std::string_view active = ActiveStateName(unit->state), sub = SubStateName(unit->state);
    // A state filter may name the load, active or sub state. Only loaded units are in the map, so
    // "loaded" matches them all.
    const auto matchesState = [&](const std::string& s) { return s == "loaded" || s == active || s == sub; };
    const auto matchesName = [&](const std::string& p) {
      // FNM_NOESCAPE makes a backslash an ordinary character, as in escaped unit names such as
      // "a\x2db.service". The pattern "job-*" matches "job-1.service".
      return ::fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    };
    // An empty list does not filter. Within a list one match is enough, but a unit has to pass
    // both lists.
    if (!wantedStates.empty() && std::ranges::none_of(wantedStates, matchesState)) continue;
    if (!wantedPatterns.empty() && std::ranges::none_of(wantedPatterns, matchesName)) continue;
    const std::string& description = unit->settings.description.empty() ? name : unit->settings.description;
    // The fields after the sub state are the unit being followed, the object path, and the queued
    // job's number, type and path. With no job these are 0, "" and "/", since D-Bus does not allow
    // an empty object path.
    r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), description.c_str(), "loaded", active.data(),
                              sub.data(), "", unit->objectPath.c_str(), std::uint32_t{0}, "", "/");
    if (r < 0) return r;
  }
  if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  return sd_bus_send(nullptr, reply, nullptr);
}

}  // namespace kestrane::unithost
