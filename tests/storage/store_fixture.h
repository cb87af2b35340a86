// A fresh, migrated task database in a temporary data directory for one test (`store()`),
// closed afterwards. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"
#include "storage/storage.h"
#include "test_util.h"

namespace kestrane::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Init(dataDir_.str());
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  storage::Storage& store() { return *store_; }

  // Runs one SQL query that yields a single integer (for assertions on the raw tables).
  std::int64_t QueryInt(const std::string& sql) {
    auto value = store_->Run([&](storage::Connection& db) -> Result<std::int64_t> {
      auto stmt = db.Prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      return *row ? stmt->ColumnInt64(0) : -1;
    });
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message;
    return value.value_or(-1);
  }

  // The details of SQLite's query plan for `sql`, one step a line ("SEARCH tasks USING ...").
  Result<std::string> QueryPlan(const std::string& sql) {
    return store_->Run([&](storage::Connection& db) -> Result<std::string> {
      auto stmt = db.Prepare("EXPLAIN QUERY PLAN " + sql);
      if (!stmt) return std::unexpected(stmt.error());
      std::string details;
      for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return details;
        details += stmt->ColumnBytes(3) + "\n";
      }
    });
  }

  void Exec(const std::string& sql) {
    auto done = store_->Run([&](storage::Connection& db) { return db.Exec(sql); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  LogCapture log_{"INFO"};
  TempDir dataDir_;
  std::unique_ptr<storage::Storage> store_;
};

}  // namespace kestrane::testing
