/*
 * Wraps SQLite's default VFS so that chosen calls fail on command while the others reach the
 * platform's files. Install registers a copy of the platform's VFS with its own path functions;
 * from then on Open places a File in front of each platform handle and gives SQLite the kMethods
 * table. Those methods forward to the real handle, but Read, Write and Sync ask Failing first. A
 * test steers this through the armed fault and reads the failure count, both atomics shared by all
 * open files. Install has to run before the databases under test are opened.
 */
#include "storage/faulty_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace kestrane::testing {

namespace {

std::atomic<FaultyVfs::Fault> armed{FaultyVfs::Fault::kNone};
std::atomic<int> failures{0};
// Set once by Install before the wrapper is registered, and only read afterwards, so Open and the
// path functions can use it without a lock.
sqlite3_vfs* platform = nullptr;
// SQLite keeps the pointer it is given at registration, so this object needs static lifetime.
sqlite3_vfs faulty{};

// Our file: the handle SQLite sees, followed in the same allocation by the platform's.
struct File {
  // Must stay the first member: SQLite passes a pointer to it, and the methods cast that pointer
  // back to File.
  sqlite3_file base;
  sqlite3_file* real;
  bool faultable;  // a database or its write-ahead journal
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Counts a failure at the moment it is decided, so a caller that gets true has to return an error
// without calling the platform. Files that are not faultable, such as temporary ones, pass through
// whatever is armed.
bool Failing(sqlite3_file* f, FaultyVfs::Fault fault) {
  if (!reinterpret_cast<File*>(f)->faultable || armed.load() != fault) return false;
  failures.fetch_add(1);
  return true;
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  if (Failing(f, FaultyVfs::Fault::kReadIo)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buf, n, at);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (Failing(f, FaultyVfs::Fault::kWriteFull)) return SQLITE_FULL;
  if (Failing(f, FaultyVfs::Fault::kWriteIo)) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  if (Failing(f, FaultyVfs::Fault::kSync)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); }

// Version 3 tells SQLite that the shared-memory entries, which write-ahead logging needs, and the
// Fetch pair are present. The forwarders call the platform's entries directly, so its table has to
// offer them too.
const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Sync,
    .xFileSize = FileSize,
    .xLock = Lock,
    .xUnlock = Unlock,
    .xCheckReservedLock = CheckReservedLock,
    .xFileControl = FileControl,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = ShmMap,
    .xShmLock = ShmLock,
    .xShmBarrier = ShmBarrier,
    .xShmUnmap = ShmUnmap,
    .xFetch = Fetch,
    .xUnfetch = Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  // The platform's handle starts right behind File, in the extra room that szOsFile asks for in
  // Install.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->faultable = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
  // SQLite looks at this pointer even after a failed open: null means there is nothing to close.
  file->base.pMethods = nullptr;
  // This fault acts when a database is opened, so it must be armed before that; handles already
  // open stay writable.
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_READWRITE) != 0 &&
      armed.load() == FaultyVfs::Fault::kReadOnly) {
    failures.fetch_add(1);
    // For example READWRITE | CREATE | MAIN_DB becomes READONLY | MAIN_DB. CREATE has to go too,
    // as it is valid only together with READWRITE. The platform then reports the mode through
    // outFlags, from which SQLite learns that the database is read-only.
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  const int rc = platform->xOpen(platform, name, file->real, flags, outFlags);
  // Without methods of the platform's file SQLite will not close ours either.
  if (file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}

// The path functions pass on the platform's VFS instead of the wrapper they were called with, so
// the platform's code works with its own object.
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return platform->xDelete(platform, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return platform->xAccess(platform, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return platform->xFullPathname(platform, name, n, out);
}

}  // namespace

void FaultyVfs::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    // Must be looked up before the registration below. Afterwards the default would be the wrapper
    // itself, and Open would call itself without end.
    platform = sqlite3_vfs_find(nullptr);
    faulty = *platform;  // randomness, sleep, time and the rest as the platform's
    faulty.zName = "kestrane-faulty";
    // SQLite allocates this many bytes for a file handle, so it has to cover File and the
    // platform's handle behind it.
    faulty.szOsFile = static_cast<int>(sizeof(File)) + platform->szOsFile;
    faulty.pNext = nullptr;
    faulty.xOpen = Open;
    faulty.xDelete = Delete;
    faulty.xAccess = Access;
    faulty.xFullPathname = FullPathname;
    sqlite3_vfs_register(&faulty, 1);
  });
}

void FaultyVfs::Arm(Fault fault) {
  // The count is cleared before the fault is armed, so a failure caused by the new fault cannot be
  // wiped out. Disarm comes through here as well: read Failures before disarming, or it gives 0.
  failures.store(0);
  armed.store(fault);
}

int FaultyVfs::Failures() { return failures.load(); }

}  // namespace kestrane::testing
