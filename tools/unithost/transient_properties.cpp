/*
 * Decodes a D-Bus property array into UnitSettings, driven by a table. ReadTransientProperties
 * walks the array and gives each name and variant pair to readOne, which finds the row in
 * kProperties, compares the variant's type with the row's signature and runs the row's reader on
 * the value. Readers share the message's read position, so each must consume exactly its own
 * value. They return a negative errno on failure, which is also what the sd_bus_error setters
 * return, so a refusal passes straight up. CheckStartable judges the finished settings and
 * therefore belongs after the whole array is read.
 */
#include "unithost/transient_properties.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "systemd/environment.h"

namespace kestrane::unithost {
namespace {

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kPropertyReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";

using Reader = int (*)(sd_bus_message*, UnitSettings&, sd_bus_error*);

int readString(sd_bus_message* m, std::string& out) {
  const char* s = nullptr;
  const int r = sd_bus_message_read(m, "s", &s);
  // s points into the message, so the text is copied; on failure out keeps its old value.
  if (r >= 0) out = s;
  return r;
}

int readBool(sd_bus_message* m, bool& out) {
  // sd-bus stores a D-Bus boolean through an int pointer, so out cannot be passed directly.
  int b = 0;
  const int r = sd_bus_message_read(m, "b", &b);
  if (r >= 0) out = b != 0;
  return r;
}

// Appends to out. sd-bus hands over ownership of the array and its strings, so both are freed
// here; an empty list may come back as null, which the loop accepts.
int readStrv(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  const int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** p = strv; p && *p; p++) {
    out.emplace_back(*p);
    free(*p);
  }
  free(strv);
  return r;
}

// Absolute, and without "//", "/./", "/../" or a trailing "/." or "/..".
bool isNormalizedAbsolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (path.find(bad) != std::string_view::npos) return false;
  }
  // "/", "/a/" and "/a/..b" pass; "/a/../b" and "/a/.." do not.
  return !path.ends_with("/.") && !path.ends_with("/..");
}

int checkPath(std::string_view path, sd_bus_error* error) {
  if (!path.starts_with('/'))
    return sd_bus_error_setf(error, kInvalidArgs, "Path %s is not absolute.", std::string(path).c_str());
  if (!isNormalizedAbsolute(path))
    return sd_bus_error_setf(error, kInvalidArgs, "Path %s is not normalized.", std::string(path).c_str());
  return 0;
}

// A user name (no blanks, "/", ":" or control characters, not starting with "-") or a number.
bool isValidUser(std::string_view user) {
  if (user.empty() || user.size() > 256 || user.starts_with('-') || user == "." || user == "..") return false;
  for (unsigned char c : user) {
    // As signed char, bytes from 0x80 up would be negative and fail the first test; unsigned, they
    // pass, so UTF-8 names are allowed. A comma is refused too.
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':' || c == ',') return false;
  }
  return true;
}

// Replaces the whole setting, so the last property for a stream wins: File "/a" followed by Append
// "/b" leaves Append "/b". An empty path resets the stream to whenEmpty, and a refused path leaves
// the setting as it was.
int readStreamFile(sd_bus_message* m, StreamSetting& setting, StreamKind kind, StreamKind whenEmpty,
                   sd_bus_error* error) {
  std::string path;
  int r = readString(m, path);
  if (r < 0) return r;
  if (path.empty()) {
    setting = {whenEmpty, {}};
    return 0;
  }
  if ((r = checkPath(path, error)) < 0) return r;
  setting = {kind, path};
  return 0;
}

int readStreamType(sd_bus_message* m, StreamSetting& setting, bool isStderr, sd_bus_error* error) {
  std::string type;
  const int r = readString(m, type);
  if (r < 0) return r;
  if (type == "null") {
    setting = {StreamKind::Null, {}};
  } else if (type == "inherit") {
    // Standard error can follow standard output, but standard output has nothing to follow here,
    // so it goes to Journal.
    setting = {isStderr ? StreamKind::Inherit : StreamKind::Journal, {}};
  } else if (type == "journal" || type == "kmsg" || type == "journal+console" || type == "kmsg+console") {
    setting = {StreamKind::Journal, {}};
  } else {
    return sd_bus_error_setf(error, kInvalidArgs, "Invalid standard %s type: %s", isStderr ? "error" : "output",
                             type.c_str());
  }
  return 0;
}

int readDescription(sd_bus_message* m, UnitSettings& s, sd_bus_error*) { return readString(m, s.description); }

int readAddRef(sd_bus_message* m, UnitSettings& s, sd_bus_error*) { return readBool(m, s.addRef); }

int readRemainAfterExit(sd_bus_message* m, UnitSettings& s, sd_bus_error*) { return readBool(m, s.remainAfterExit); }

int readUser(sd_bus_message* m, UnitSettings& s, sd_bus_error* error) {
  std::string user;
  const int r = readString(m, user);
  if (r < 0) return r;
  if (!user.empty() && !isValidUser(user))
    return sd_bus_error_setf(error, kInvalidArgs, "Invalid user name %s", user.c_str());
  s.user = user;
  return 0;
}

int readEnvironment(sd_bus_message* m, UnitSettings& s, sd_bus_error* error) {
  std::vector<std::string> assignments;
  const int r = readStrv(m, assignments);
  if (r < 0) return r;
  // Each assignment is checked before the merge, so one bad entry leaves s.environment untouched.
  // An empty list clears what earlier properties set.
  for (const std::string& a : assignments) {
    if (!systemd::IsValidEnvAssignment(a)) return sd_bus_error_set(error, kInvalidArgs, "Invalid environment block.");
  }
  if (assignments.empty()) {
    s.environment.clear();
  } else {
    systemd::MergeEnvironment(s.environment, assignments);
  }
  return 0;
}

int readEnvironmentFiles(sd_bus_message* m, UnitSettings& s, sd_bus_error* error) {
  int r = sd_bus_message_enter_container(m, 'a', "(sb)");
  if (r < 0) return r;
  std::vector<EnvironmentFile> files;
  const char* path = nullptr;
  int ignore = 0;
  // The read returns a positive value per struct, 0 at the end of the array and a negative errno
  // on failure, hence the test of r after the loop. Entries gather in files first, so a refused
  // path leaves s.environmentFiles unchanged.
  while ((r = sd_bus_message_read(m, "(sb)", &path, &ignore)) > 0) {
    if (!std::string_view(path).starts_with('/'))
      return sd_bus_error_setf(error, kInvalidArgs, "Path %s is not absolute.", path);
    files.push_back({path, ignore != 0});
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if (files.empty()) {
    s.environmentFiles.clear();
  } else {
    s.environmentFiles.insert(s.environmentFiles.end(), files.begin(), files.end());
  }
  return 0;
}

int readExecStart(sd_bus_message* m, UnitSettings& s, sd_bus_error* error) {
  int r = sd_bus_message_enter_container(m, 'a', "(sasb)");
  if (r < 0) return r;
  std::vector<ExecCommand> commands;
  while ((r = sd_bus_message_enter_container(m, 'r', "sasb")) > 0) {
    ExecCommand command;
    // The message is read front to back, so these steps must follow the signature sasb; the first
    // one to fail stops the chain with its errno in r.
    if ((r = readString(m, command.path)) < 0 || (r = readStrv(m, command.argv)) < 0 ||
        (r = readBool(m, command.ignoreFailure)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
      return r;
    }
    // A bare name such as "sleep" passes; "bin/sleep" and "/bin//sleep" contain a slash without
    // being normalized absolute paths and are refused.
    if (command.path.empty() || (command.path.find('/') != std::string::npos && !isNormalizedAbsolute(command.path))) {
      return sd_bus_error_setf(error, kInvalidArgs, "Path %s is not absolute.", command.path.c_str());
    }
    if (command.argv.empty()) return sd_bus_error_set(error, kInvalidArgs, "Invalid empty argv for ExecStart.");
    commands.push_back(std::move(command));
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if (commands.empty()) {
    s.execStart.clear();
  } else {
    // Commands add up across properties: two ExecStart properties with one command each leave two
    // here, which CheckStartable then refuses. An empty array drops the earlier ones.
    s.execStart.insert(s.execStart.end(), commands.begin(), commands.end());
  }
  return 0;
}

int readUsec(sd_bus_message* m, std::uint64_t& out) { return sd_bus_message_read(m, "t", &out); }

// One accepted property. signature must spell out exactly what read consumes, because readOne
// enters the variant with it and can leave only once the contents are used up.
struct Property {
  const char* name;
  const char* signature;
  int sinceVersion;  // the first systemd version that accepts it on a transient service
  Reader read;
};

// The size must equal the number of rows: a spare element would have a null name, which
// findProperty would compare as a string.
const std::array<Property, 19> kProperties{{
    {"Description", "s", 0, readDescription},
    {"AddRef", "b", 232, readAddRef},
    {"RemainAfterExit", "b", 0, readRemainAfterExit},
    {"User", "s", 0, readUser},
    {"Environment", "as", 0, readEnvironment},
    {"EnvironmentFiles", "a(sb)", 228, readEnvironmentFiles},
    {"ExecStart", "a(sasb)", 0, readExecStart},
    {"RuntimeMaxUSec", "t", 229,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error*) { return readUsec(m, s.runtimeMaxUsec); }},
    {"TimeoutStopUSec", "t", 237,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error*) { return readUsec(m, s.timeoutStopUsec); }},
    {"StandardInput", "s", 0,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       std::string type;
       const int r = readString(m, type);
       if (r < 0) return r;
       if (type != "null") return sd_bus_error_setf(e, kInvalidArgs, "Invalid standard input type: %s", type.c_str());
       // An empty stdinFile selects /dev/null, so this undoes an earlier StandardInputFile.
       s.stdinFile.clear();
       return 0;
     }},
    {"StandardOutput", "s", 0,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) { return readStreamType(m, s.stdoutSetting, false, e); }},
    {"StandardError", "s", 0,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) { return readStreamType(m, s.stderrSetting, true, e); }},
    {"StandardInputFile", "s", 236,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       std::string path;
       int r = readString(m, path);
       if (r < 0) return r;
       if (!path.empty() && (r = checkPath(path, e)) < 0) return r;
       s.stdinFile = path;
       return 0;
     }},
    {"StandardOutputFile", "s", 236,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stdoutSetting, StreamKind::File, StreamKind::Journal, e);
     }},
    {"StandardErrorFile", "s", 236,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stderrSetting, StreamKind::File, StreamKind::Inherit, e);
     }},
    {"StandardOutputFileToAppend", "s", 240,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stdoutSetting, StreamKind::Append, StreamKind::Journal, e);
     }},
    {"StandardErrorFileToAppend", "s", 240,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stderrSetting, StreamKind::Append, StreamKind::Inherit, e);
     }},
    {"StandardOutputFileToTruncate", "s", 248,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stdoutSetting, StreamKind::Truncate, StreamKind::Journal, e);
     }},
    {"StandardErrorFileToTruncate", "s", 248,
     [](sd_bus_message* m, UnitSettings& s, sd_bus_error* e) {
       return readStreamFile(m, s.stderrSetting, StreamKind::Truncate, StreamKind::Inherit, e);
     }},
}};

const Property* findProperty(std::string_view name, int systemdVersion) {
  for (const Property& p : kProperties) {
    // A property newer than the version yields nullptr just like an unknown one:
    // StandardOutputFileToAppend, since 240, is refused at 239 and accepted at 240.
    if (name == p.name) return systemdVersion >= p.sinceVersion ? &p : nullptr;
  }
  return nullptr;
}

int readOne(sd_bus_message* m, int systemdVersion, UnitSettings& settings, sd_bus_error* error) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  const Property* property = findProperty(name, systemdVersion);
  if (property == nullptr)
    return sd_bus_error_setf(error, kPropertyReadOnly, "Cannot set property %s, or unknown property.", name);
  char type = 0;
  const char* contents = nullptr;
  if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
  // Peeking does not advance the message, so a wrong type, say "u" for RuntimeMaxUSec, is answered
  // with a named D-Bus error before the variant is entered.
  if (type != 'v' || contents == nullptr || std::strcmp(contents, property->signature) != 0) {
    return sd_bus_error_setf(error, kInvalidArgs, "Invalid type for property %s, expected %s.", property->name,
                             property->signature);
  }
  if ((r = sd_bus_message_enter_container(m, 'v', property->signature)) < 0) return r;
  if ((r = property->read(m, settings, error)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

int ReadTransientProperties(sd_bus_message* m, int systemdVersion, UnitSettings& settings, sd_bus_error* error) {
  int r = sd_bus_message_enter_container(m, 'a', "(sv)");
  if (r < 0) return r;
  // Properties take effect in message order as they are read, so after a failure settings still
  // holds those before the refused one.
  while ((r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
    if ((r = readOne(m, systemdVersion, settings, error)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int CheckStartable(const UnitSettings& settings, sd_bus_error* error) {
  // The list is empty when ExecStart was not sent, or when a later empty array cleared it.
  if (settings.execStart.empty()) {
    return sd_bus_error_set(error, kInvalidArgs, "Service has no ExecStart= setting. Refusing.");
  }
  if (settings.execStart.size() > 1) {
    return sd_bus_error_set(
        error, kInvalidArgs,
        "Service has more than one ExecStart= setting, which is only allowed for Type=oneshot services. Refusing.");
  }
  return 0;
}

}  // namespace kestrane::unithost
