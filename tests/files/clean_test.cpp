/*
 * Runs CleanTaskFiles over a temporary runtime root and checks which entries survive, how many
 * removals are counted and what the store was asked. The fake store supplies the task IDs and can
 * fail or change at a chosen query, while the fake file system fixes the listing order and injects
 * read or removal failures. A test arranges both before it calls Clean, then compares the result
 * with what is left on disk, because the count has to be right even when the status is an error.
 */
#include "files/clean.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/runtime_fixture.h"
#include "test_util.h"

namespace kestrane::files {
namespace {

using kestrane::testing::FakeTaskStore;
using kestrane::testing::RuntimeFixture;

// Both ends are included and nothing is padded: numbered(1, 3) gives "1", "2", "3". A start above
// the end gives an empty list.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> names;
  for (int id = from; id <= to; ++id) names.push_back(std::to_string(id));
  return names;
}

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class CleanTaskFilesTest : public RuntimeFixture {
 protected:
  // The default is larger than the number of tasks in the tests that rely on it; tests about
  // several windows pass a small size.
  CleanResult Clean(std::int64_t batchSize = 10000) { return CleanTaskFiles(runtime_, store_.query(), batchSize); }

  FakeTaskStore store_;
};

TEST_F(CleanTaskFilesTest, EmptyRootAsksTheStoreNothing) {
  CleanResult result = Clean();
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 0);
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(CleanTaskFilesTest, RemovesEntriesWithoutTaskWhateverTheListingOrder) {
  const std::vector<std::vector<std::string>> orders = {
      {"1", "2", "3", "7"}, {"7", "3", "2", "1"}, {"3", "7", "1", "2"}, {"2", "1", "7", "3"}};
  for (const auto& order : orders) {
    MakeTaskDirectories({"1", "2", "3", "7"});
    store_.ids = {2, 7};
    fakeFs_.listing = order;
    CleanResult result = Clean();
    EXPECT_OK(result.status);
    // Each order begins with a different name, so the first one is enough to tell which order
    // failed.
    EXPECT_EQ(result.removed, 2) << order[0];
    EXPECT_EQ(Entries(), (std::vector<std::string>{"2", "7"})) << order[0];
    // The surviving entries go too, so that the next order starts from an empty root.
    std::filesystem::remove_all(root_ + "/2");
    std::filesystem::remove_all(root_ + "/7");
  }
}

TEST_F(CleanTaskFilesTest, EntriesThatAreNoTaskIdsAreRemoved) {
  // Five entries have to go: "tmp", "-4", "0", the twenty-digit number, which doesn't fit into 64
  // bits, and the stray file added below. The tree inside "tmp" adds nothing to the count, since
  // only entries directly under the root are counted.
  MakeTaskDirectories({"2", "tmp", "-4", "0", "99999999999999999999"});
  std::ofstream(root_ + "/tmp.txt") << "stray file";
  std::filesystem::create_directories(root_ + "/tmp/deeper/still");
  store_.ids = {2};
  CleanResult result = Clean();
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 5);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"2"}));
}

TEST_F(CleanTaskFilesTest, WorkedExampleNeedsTwoQueriesAndOneRemoval) {
  MakeTaskDirectories({"4", "6", "12"});
  store_.ids = {5, 6, 9, 12};
  fakeFs_.listing = std::vector<std::string>{"6", "12", "4"};
  // The first query starts at the lowest listed ID, 4, and its three answers 5, 6 and 9 close the
  // window at 9. In it 6 has a task and 4 has none. Entry 12 lies beyond, so a second query starts
  // there; it returns one task, fewer than the three asked for, and the window extends to the
  // largest 64-bit value.
  CleanResult result = Clean(3);
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 1);
  // Entries are compared as strings, which puts "12" before "6".
  EXPECT_EQ(Entries(), (std::vector<std::string>{"12", "6"}));
  EXPECT_EQ(store_.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 3}, {12, 3}}));
  EXPECT_EQ(log_.messages(),
            "DEBUG CleanTaskFiles: updated active tasks window to [4, 9], with 3 tasks\n"
            "DEBUG CleanTaskFiles: updated active tasks window to [12, 9223372036854775807], with 1 tasks\n");
}

TEST_F(CleanTaskFilesTest, RemovesInBatchesOfAThousandDuringTheWalk) {
  MakeEntryFiles(numbered(1, 2500));
  store_.events = &fakeFs_.events;
  CleanResult result = Clean(100);
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 2500);
  EXPECT_TRUE(Entries().empty());

  // How many removals followed how many directory reads: 25 reads of 100 names, then the end.
  std::map<int, int> removalsAfterReads;
  int reads = 0;
  // Events of other kinds are passed over. The map is keyed by the reads made before a removal, so
  // {10, 1000} means that ten reads of 100 names filled the first batch.
  for (const std::string& event : fakeFs_.events) {
    if (event == "read") ++reads;
    if (event.starts_with("remove ")) ++removalsAfterReads[reads];
  }
  EXPECT_EQ(reads, 26);
  EXPECT_EQ(removalsAfterReads, (std::map<int, int>{{10, 1000}, {20, 1000}, {26, 500}}));
}

TEST_F(CleanTaskFilesTest, FailedRemovalEndsTheWalkWithTheCountSoFar) {
  MakeTaskDirectories(numbered(1, 20));
  // Ten removals succeed and the eleventh fails. The failed one isn't counted and none is tried
  // after it, which leaves 10 of the 20 entries.
  fakeFs_.failRemoveAt = 11;
  fakeFs_.error = Error{"remove " + root_ + "/11: permission denied", ErrorKind::kFile};
  CleanResult result = Clean();
  EXPECT_EQ(result.removed, 10);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error(), fakeFs_.error);
  EXPECT_EQ(fakeFs_.removeCalls, 11);
  EXPECT_EQ(Entries().size(), 10u);
}

TEST_F(CleanTaskFilesTest, StoreErrorIsReturnedUnchanged) {
  MakeTaskDirectories({"1", "2"});
  // The very first query fails, so no entry has been judged yet and both must stay.
  store_.failAt = 1;
  CleanResult result = Clean();
  EXPECT_EQ(result.removed, 0);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error(), store_.error);
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(CleanTaskFilesTest, StoreErrorAfterARemovalBatchKeepsItsCount) {
  MakeEntryFiles(numbered(1, 1200));
  // The window query and the look-up before the first batch succeed; the one before the rest fails.
  store_.failAt = 3;
  CleanResult result = Clean();
  EXPECT_EQ(result.removed, 1000);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error(), store_.error);
  // Of 1200 entries the first batch took 1000; the other 200 were never confirmed as orphans and
  // stay.
  EXPECT_EQ(Entries().size(), 200u);
}

TEST_F(CleanTaskFilesTest, DirectoryErrorEndsTheWalkBeforeRemoving) {
  MakeTaskDirectories(numbered(1, 10));
  // The first read succeeds, but its names are too few to fill a removal batch, so they are still
  // only collected when the second read fails.
  fakeFs_.failReadAt = 2;
  CleanResult result = Clean(4);
  EXPECT_EQ(result.removed, 0);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error(), fakeFs_.error);
  EXPECT_EQ(Entries().size(), 10u);
}

TEST_F(CleanTaskFilesTest, MissingRootIsAnError) {
  std::filesystem::remove_all(root_);
  CleanResult result = Clean();
  EXPECT_EQ(result.removed, 0);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().message, "open " + root_ + ": no such file or directory");
  // Opening the root fails before any ID is known, so the store isn't queried.
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(CleanTaskFilesTest, TaskCreatedDuringTheWalkKeepsItsDirectory) {
  MakeTaskDirectories({"1", "2", "3"});
  store_.ids = {2};
  // Task 3 is stored right after the walk read its window, and its directory is listed later.
  store_.afterQuery = [&](int n) {
    if (n == 1) store_.ids.insert(3);
  };
  // By the window alone, 1 and 3 both look like orphans. Only the look-up before the removal sees
  // task 3, so a single entry goes.
  CleanResult result = Clean();
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"2", "3"}));
}

TEST_F(CleanTaskFilesTest, TasksCreatedDuringTheWalkAreLookedUpBeyondOneBatch) {
  MakeTaskDirectories(numbered(1, 5));
  // The store is empty when first asked; tasks 2, 3 and 4 arrive right after, more than one
  // query of two tasks can return.
  store_.afterQuery = [&](int n) {
    if (n == 1) store_.ids.insert({2, 3, 4});
  };
  // The look-up has to go on after a full answer of two tasks, or the third new task would lose
  // its directory. Only 1 and 5 are orphans.
  CleanResult result = Clean(2);
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(CleanTaskFilesTest, SymbolicLinksAreRemovedNeverFollowed) {
  // Links sit at three depths: as the entry "9" itself, inside "8" and inside "8/5". Following any
  // of the directory links would delete files in this outside tree.
  const std::string outside = dir_.str() + "/outside";
  std::filesystem::create_directories(outside + "/sub");
  std::ofstream(outside + "/keep") << "precious";
  std::ofstream(outside + "/sub/keep") << "precious";
  MakeTaskDirectories({"8"});
  std::filesystem::create_directories(root_ + "/8/5");
  std::filesystem::create_directory_symlink(outside, root_ + "/8/link");
  std::filesystem::create_directory_symlink(outside + "/sub", root_ + "/8/5/link");
  std::filesystem::create_symlink(outside + "/keep", root_ + "/8/5/file-link");
  std::filesystem::create_directory_symlink(outside, root_ + "/9");

  CleanResult result = Clean();
  EXPECT_OK(result.status);
  EXPECT_EQ(result.removed, 2);
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(exists(outside + "/keep"));
  EXPECT_TRUE(exists(outside + "/sub/keep"));
}

TEST_F(CleanTaskFilesTest, BatchSizeBelowOneStillCleans) {
  for (std::int64_t batchSize : {0, -5}) {
    MakeTaskDirectories({"1", "2", "3", "7"});
    store_.ids = {2, 7};
    store_.calls.clear();
    CleanResult result = Clean(batchSize);
    EXPECT_OK(result.status);
    EXPECT_EQ(result.removed, 2) << batchSize;
    EXPECT_EQ(Entries(), (std::vector<std::string>{"2", "7"}));
    ASSERT_FALSE(store_.calls.empty());
    // The second member of a call is the limit asked for; a limit of 0 or -5 must never reach the
    // store.
    for (const auto& call : store_.calls) EXPECT_EQ(call.second, kFallbackBatchSize);
    std::filesystem::remove_all(root_ + "/2");
    std::filesystem::remove_all(root_ + "/7");
  }
}

// Many windows, many batches, any listing order: exactly the entries without a task go.
TEST_F(CleanTaskFilesTest, RemovesExactlyTheOrphansForAnyBatchSizeAndOrder) {
  // The fixed seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 random(20240611);
  MakeEntryFiles(numbered(1, 300));
  for (std::int64_t batchSize : {1, 2, 7, 64, 1000}) {
    store_.ids.clear();
    std::vector<std::string> names = numbered(1, 300);
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      // Keeps a task for about two of three entries, so orphans and live entries are mixed
      // throughout the ID range.
      if (random() % 3 != 0) {
        store_.ids.insert(std::stoll(name));
        kept.push_back(name);
      }
    }
    // A few IDs beyond any entry, so that windows end on tasks without a directory.
    store_.ids.insert({301, 302, 5000});
    std::shuffle(names.begin(), names.end(), random);
    fakeFs_.listing = names;

    CleanResult result = Clean(batchSize);
    EXPECT_OK(result.status);
    EXPECT_EQ(result.removed, static_cast<std::int64_t>(300 - kept.size())) << batchSize;
    // The names were collected in numeric order, but Entries sorts them as strings, with "10"
    // before "2".
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Entries(), kept) << batchSize;

    // Puts back just the entries this round removed, so every batch size starts from all 300.
    std::vector<std::string> missing;
    for (const std::string& name : numbered(1, 300)) {
      if (!exists(root_ + "/" + name)) missing.push_back(name);
    }
    MakeEntryFiles(missing);
  }
}

}  // namespace
}  // namespace kestrane::files
