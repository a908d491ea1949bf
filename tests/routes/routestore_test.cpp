// Concurrent readers of TRouteStore while tables are rebuilt and installed.
// Meant for the ThreadSanitizer build as well as the address one.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/urlmatch.h"
#include "routes/routetable.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

struct TGeneration {
  const char* Tag;  // the get.sql of every route of this generation
  std::vector<std::string> Urls;
};

// Both generations share "/shared/:id", so a reader always finds a match
// and can tell from the route's sql which table answered.
const TGeneration kOld = {"old", {"/a/:x", "/gen/old", "/shared/:id"}};
const TGeneration kNew = {"new", {"/b/:y", "/gen/new", "/shared/:id", "/extra"}};

void WriteGeneration(const std::string& dir, const TGeneration& generation) {
  fs::create_directory(dir);
  int number = 0;
  for (const std::string& url : generation.Urls) {
    std::ofstream out(dir + "/route" + std::to_string(number++) + ".json");
    out << "{\"url\": \"" << url << "\", \"get\": {\"enabled\": true, \"sql\": \"" << generation.Tag
        << "\"}}\n";
  }
}

// Whether table holds exactly the routes of generation (in any order).
bool HoldsGeneration(const TRouteTable& table, const TGeneration& generation) {
  if (table.Count() != generation.Urls.size()) return false;
  for (const std::string& url : generation.Urls) {
    const TRoutePlan* route = table.Find(url);
    if (!route || route->Definition.get.sql != generation.Tag) return false;
  }
  return true;
}

// What one request does with the table it took: classify it and match a
// path. Returns the generation seen, or nullptr for a mixed or broken table.
const TGeneration* ReadLikeARequest(const TRouteTable& table) {
  const TGeneration* seen = HoldsGeneration(table, kOld)   ? &kOld
                            : HoldsGeneration(table, kNew) ? &kNew
                                                           : nullptr;
  if (!seen) return nullptr;
  const TRouteMatch match = table.Match("/shared/7");
  if (match.Plan == nullptr || match.Plan->Definition.url != "/shared/:id") return nullptr;
  if (match.Plan->Definition.get.sql != seen->Tag || match.Vars.Get("id") != "7") return nullptr;
  return seen;
}

class RouteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tesk-routestore.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    WriteGeneration(root_ + "/old", kOld);
    WriteGeneration(root_ + "/new", kNew);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string root_;
};

TEST_F(RouteStoreTest, ReadersSeeWholeTablesWhileReloading) {
  TRouteStore store;
  store.Install(BuildRouteTable(root_ + "/old"));
  ASSERT_TRUE(HoldsGeneration(*store.Current(), kOld));

  std::atomic<bool> stop{false};
  std::atomic<long> broken{0}, seenOld{0}, seenNew{0};
  auto reader = [&] {
    while (!stop.load()) {
      TRouteTablePtr table = store.Current();
      // Read it twice: a reload in between must not change a table in use.
      for (int pass = 0; pass < 2; ++pass) {
        const TGeneration* seen = ReadLikeARequest(*table);
        if (!seen) ++broken;
        if (seen == &kOld) ++seenOld;
        if (seen == &kNew) ++seenNew;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  long installs = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool useNew = installs++ % 2 == 0;
    store.Install(BuildRouteTable(root_ + (useNew ? "/new" : "/old")));
  }
  stop = true;
  for (std::thread& thread : readers) thread.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(installs, 2);
  // Both generations were really read, so the check above saw swaps.
  EXPECT_GT(seenOld.load(), 0);
  EXPECT_GT(seenNew.load(), 0);
}

}  // namespace
}  // namespace tesk
