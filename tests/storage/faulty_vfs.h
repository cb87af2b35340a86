// A SQLite VFS over the platform's own whose reads, writes or syncs of database and journal files
// fail on command, or whose databases open read-only: the disk faults (a full disk, an I/O error, a failed fsync) that
// the store must answer without losing or half-storing anything, where the real fault cannot be produced at will.
// Install makes it SQLite's default VFS for the rest of the test binary; while no fault is armed it only passes calls
// through. Arm and Disarm may be called from any thread.
#pragma once

namespace kestrane::testing {

class FaultyVfs {
 public:
  enum class Fault {
    kNone,
    kWriteFull,  // writes answer SQLITE_FULL, as on a full disk
    kWriteIo,    // writes answer SQLITE_IOERR_WRITE
    kSync,       // syncs answer SQLITE_IOERR_FSYNC; writes go through
    kReadOnly,   // databases open read-only, as SQLite does when the file cannot be written
    kReadIo,     // reads answer SQLITE_IOERR_READ, as a failing disk does
  };

  // Registers the VFS as the default, once; later calls do nothing.
  static void Install();
  static void Arm(Fault fault);
  static void Disarm() { Arm(Fault::kNone); }
  // Calls failed since the last Arm.
  static int Failures();
};

}  // namespace kestrane::testing
