// Test helpers shared by every test binary: result assertions that print the error's text,
// and a scoped temporary directory. Test-only; each helper is used by one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/error.h"

#define ASSERT_OK(expr)                                                                                    \
  do {                                                                                                     \
    const auto& kestrane_result_ = (expr);                                                                 \
    ASSERT_TRUE(kestrane_result_.has_value()) << #expr << " failed: " << kestrane_result_.error().message; \
  } while (0)

#define EXPECT_OK(expr)                                                                                    \
  do {                                                                                                     \
    const auto& kestrane_result_ = (expr);                                                                 \
    EXPECT_TRUE(kestrane_result_.has_value()) << #expr << " failed: " << kestrane_result_.error().message; \
  } while (0)

namespace kestrane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrane-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets the process's time zone (TZ) for one scope and restores the previous one afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
  bool hadOld_ = false;
};

}  // namespace kestrane::testing
