// A migrated task store in a temporary directory for the store's benchmarks, removed with it;
// the service's log at error level only. Aborts when it cannot be made. Built on one thread;
// the store serves any, as the service's does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "storage/storage.h"

namespace kestrane::bench {

class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    logger::SetLevel("ERROR");
    auto opened = storage::Init(dir_);
    if (!opened) std::abort();
    store_ = std::move(*opened);
  }
  ~TempStore() {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  storage::Storage& store() { return *store_; }

  Status exec(const std::string& sql) {
    return store_->Run([&](storage::Connection& db) { return db.Exec(sql); });
  }
  // exec, aborting with the error's text when it fails.
  void mustExec(const std::string& sql) {
    if (auto done = exec(sql); !done) {
      std::fprintf(stderr, "bench store: %s\n", done.error().message.c_str());
      std::abort();
    }
  }

 private:
  std::string dir_;
  std::unique_ptr<storage::Storage> store_;
};

}  // namespace kestrane::bench
