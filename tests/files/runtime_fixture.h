// Test doubles of the runtime files: a file system that passes through to the real one while
// recording calls and failing on demand, an in-memory task store for the clean-up walk, and a
// fixture with a fresh runtime root. Test-only; everything runs on the test's thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/clean.h"
#include "files/file_system.h"
#include "files/files.h"
#include "log_capture.h"
#include "test_util.h"

namespace kestrane::testing {

// The real file system with a call log and switchable failures.
class FakeFileSystem : public files::FileSystem {
 public:
  // Calls in order: "read" per ReadNames, "remove <path>" per RemoveAll, "sync <path>" per Sync
  // and SyncDirectory. Tests may add their own.
  std::vector<std::string> events;
  // Runs at each sync, before it is done, given the path: to look at the world at that moment.
  std::function<void(const std::string&)> onSync;
  // Syncs of these paths fail with `error` (after onSync ran).
  std::set<std::string> failSync;

  // When set, directories list exactly these names (in this order) instead of their real entries.
  std::optional<std::vector<std::string>> listing;
  // The n-th RemoveAll (counting from 1) fails with `error` and removes nothing.
  int failRemoveAt = 0;
  // The n-th ReadNames (counting from 1) fails with `error`.
  int failReadAt = 0;
  Error error{"injected failure", ErrorKind::kFile};
  // Files opened for writing at these paths get a descriptor of /dev/full: every write fails.
  std::set<std::string> fullDisk;

  int removeCalls = 0;
  int readCalls = 0;

  Result<std::optional<files::FileInfo>> Stat(const std::string& path) override { return files::Real().Stat(path); }
  Status MakeDirectories(const std::string& path, mode_t mode) override {
    return files::Real().MakeDirectories(path, mode);
  }
  Result<bool> MakeDirectory(const std::string& path, mode_t mode) override {
    return files::Real().MakeDirectory(path, mode);
  }
  Result<files::File> OpenFile(const std::string& path, int flags, mode_t mode) override {
    if (fullDisk.contains(path)) {
      int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Fail(SystemError("open /dev/full", errno));
      return files::File(fd, path);
    }
    return files::Real().OpenFile(path, flags, mode);
  }
  Result<std::string> ReadFile(const std::string& path) override { return files::Real().ReadFile(path); }

  Status Sync(files::File& file) override {
    if (auto refused = noteSync(file.path()); !refused) return refused;
    return files::Real().Sync(file);
  }
  Status SyncDirectory(const std::string& path) override {
    if (auto refused = noteSync(path); !refused) return refused;
    return files::Real().SyncDirectory(path);
  }

  Result<std::unique_ptr<files::Directory>> OpenDirectory(const std::string& path) override {
    auto real = files::Real().OpenDirectory(path);
    if (!real) return real;
    return std::unique_ptr<files::Directory>(std::make_unique<Listing>(*this, std::move(*real)));
  }

  Status RemoveAll(const std::string& path) override {
    events.push_back("remove " + path);
    if (++removeCalls == failRemoveAt) return Fail(error);
    return files::Real().RemoveAll(path);
  }

 private:
  Status noteSync(const std::string& path) {
    events.push_back("sync " + path);
    if (onSync) onSync(path);
    if (failSync.contains(path)) return Fail(error);
    return {};
  }

  class Listing : public files::Directory {
   public:
    Listing(FakeFileSystem& owner, std::unique_ptr<files::Directory> real) : owner_(owner), real_(std::move(real)) {}

    Result<std::vector<std::string>> ReadNames(std::size_t max) override {
      owner_.events.push_back("read");
      if (++owner_.readCalls == owner_.failReadAt) return Fail(owner_.error);
      if (!owner_.listing) return real_->ReadNames(max);
      const auto& names = *owner_.listing;
      std::size_t end = std::min(names.size(), next_ + max);
      std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(next_),
                                     names.begin() + static_cast<std::ptrdiff_t>(end));
      next_ = end;
      return batch;
    }

   private:
    FakeFileSystem& owner_;
    std::unique_ptr<files::Directory> real_;
    std::size_t next_ = 0;
  };
};

// Task IDs in memory, answering like the store's GetTasksFromId.
class FakeTaskStore {
 public:
  std::set<std::int64_t> ids;
  // Every query as {fromId, limit}.
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // The n-th query (counting from 1) fails with `error`.
  int failAt = 0;
  Error error{"database is locked", ErrorKind::kStorage};
  // Runs after the n-th query has been answered, given n: a task created right after a read.
  std::function<void(int)> afterQuery;
  // Where to note queries among the file-system events, when set.
  std::vector<std::string>* events = nullptr;

  files::TaskQuery query() {
    return [this](std::int64_t fromId, std::int64_t limit) -> Result<std::vector<models::Task>> {
      calls.emplace_back(fromId, limit);
      if (events) events->push_back("query");
      const int n = static_cast<int>(calls.size());
      if (n == failAt) return Fail(error);
      std::vector<models::Task> tasks;
      for (auto it = ids.lower_bound(fromId); it != ids.end() && std::cmp_less(tasks.size(), limit); ++it) {
        models::Task task;
        task.ID = *it;
        tasks.push_back(std::move(task));
      }
      if (afterQuery) afterQuery(n);
      return tasks;
    };
  }
};

// A fresh runtime root (<temp>/data/runtime) made under umask 022 on the fake file system, with
// debug logging captured.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = ::umask(022);
    ASSERT_OK(runtime_.MakeRoot());
  }
  void TearDown() override { ::umask(oldUmask_); }

  // Creates each name below the root as a directory holding a stdin.txt.
  void MakeTaskDirectories(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::string dir = root_ + "/" + name;
      ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0) << dir;
      int fd = ::open((dir + "/stdin.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }

  // Creates each name below the root as an empty file. Bulk tests use these: the walk treats
  // them like directories, and removing a file is far cheaper than removing a directory.
  void MakeEntryFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      int fd = ::open((root_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
  }

  // The names left in the root, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  LogCapture log_{"DEBUG"};
  TempDir dir_;
  FakeFileSystem fakeFs_;
  files::RuntimeFiles runtime_{dir_.str() + "/data", fakeFs_};
  std::string root_ = runtime_.RootPath();

 private:
  mode_t oldUmask_ = 022;
};

}  // namespace kestrane::testing
