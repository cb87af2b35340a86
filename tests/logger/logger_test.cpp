/*
 * Drives the logger through a real file and checks the text that lands there: the line layout,
 * which loggers write at a given level, and how a log file is opened. Destination and level are
 * state shared by the whole process, so the fixture points the logger at a fresh file before a
 * test and puts stderr and INFO back afterwards. The Init tests do without the fixture, and the
 * ones where Init should succeed run it in a child process, which leaves the parent's logger as it
 * was.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_util.h"

namespace {

// Counts how often it is formatted, to show that silenced loggers do no formatting work.
struct Counted {
  // Points at a counter in the test, which has to outlive the log call.
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The argument is const but the int behind its pointer is not, so a const format call can
    // still count.
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kestrane::logger {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.str() + "/log";
    // O_APPEND matters for the level test, which truncates the file between cases: writes then
    // start at the new end, not at the old offset behind a gap of zero bytes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(fd_, 0);
    SetDestination(fd_);
  }
  void TearDown() override {
    // Redirect first, close after, so the logger does not hold a closed descriptor in between.
    SetDestination(STDERR_FILENO);
    SetLevel("INFO");
    ::close(fd_);
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void logAll() {
    Err("e");
    Warn("w");
    Info("i");
    Debug("d");
  }

  kestrane::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LoggerTest, LineCarriesLevelDateTimeAndOneNewline) {
  SetLevel("INFO");
  Info("Applied {} migrations:", 2);
  Warn("ends with newline\n");
  Err("first\nsecond");
  std::string text = contents();
  // regex_match has to cover the whole text, so a doubled newline after the second message or a
  // prefix before "second" would fail.
  std::regex line(
      "INFO \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Applied 2 migrations:\n"
      "WARNING \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ends with newline\n"
      "ERROR \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} first\nsecond\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerTest, LevelTableDecidesWhichLoggersWrite) {
  struct Case {
    const char* level;
    const char* written;  // first letters of the loggers that wrote, in order
  } cases[] = {
      {"ERROR", "e"}, {"warning", "ew"}, {"Warning", "ew"}, {"INFO", "ewi"}, {"debug", "ewid"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    SetLevel(c.level);
    logAll();
    std::string text = contents();
    std::string written;
    std::istringstream lines(text);
    // The messages are single letters at the end of the line, so at "warning" the last characters
    // of the two lines build "ew".
    for (std::string l; std::getline(lines, l);) written += l.back();
    EXPECT_EQ(written, c.written) << c.level;
  }
}

TEST_F(LoggerTest, UnknownLevelReenablesEveryLoggerAndSaysSo) {
  SetLevel("ERROR");
  // At ERROR the other three loggers were silent, so their lines below can come only from this
  // second call having enabled them again.
  SetLevel("verbose");
  logAll();
  std::string text = contents();
  EXPECT_NE(text.find("Configured log level 'verbose' is invalid, ignoring\n"), std::string::npos) << text;
  // rfind with position 0 tests for a prefix: the notice about the bad level is the first line and
  // is written at ERROR.
  EXPECT_EQ(text.rfind("ERROR ", 0), 0u);
  for (const char* word : {" e\n", " w\n", " i\n", " d\n"}) EXPECT_NE(text.find(word), std::string::npos) << word;
  for (const char* level : {"WARN", "TRACE", ""}) {
    SetLevel(level);
    EXPECT_TRUE(Debug.enabled()) << level;
  }
}

TEST_F(LoggerTest, SilencedLoggerSkipsFormatting) {
  SetLevel("INFO");
  int formats = 0;
  Debug("value {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  Info("value {}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(contents().find("DEBUG"), std::string::npos);
}

TEST(LoggerInit, UnwritablePathIsAnErrorWithTheSystemsText) {
  kestrane::testing::TempDir dir;
  std::string path = dir.str() + "/missing/dir/kestrane.log";
  const Status opened = Init("INFO", path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open " + path + ": no such file or directory");
}

TEST(LoggerInit, FileIsAppendedAndCreatedWith0640) {
  kestrane::testing::TempDir dir;
  std::string path = dir.str() + "/kestrane.log";
  {
    std::ofstream seed(path);
    seed << "old line\n";
  }
  ::chmod(path.c_str(), 0600);
  EXPECT_EXIT(
      {
        if (!Init("INFO", path)) std::exit(1);
        Info("new line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().rfind("old line\nINFO ", 0), 0u) << ss.str();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its permissions";

  std::string fresh = dir.str() + "/fresh.log";
  // The child inherits this umask. 0640 has no bits in common with 022 and stays 0640, whereas an
  // inherited 077 would have cut it to 0600.
  mode_t old = ::umask(022);
  EXPECT_EXIT({ std::exit(Init("INFO", fresh) ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
  ::umask(old);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace kestrane::logger
