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

#include "config/routetable.h"
#include "config/urlmatch.h"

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

void WriteGeneration(const std::string& Dir, const TGeneration& Generation) {
  fs::create_directory(Dir);
  int number = 0;
  for (const std::string& url : Generation.Urls) {
    std::ofstream out(Dir + "/route" + std::to_string(number++) + ".json");
    out << "{\"url\": \"" << url << "\", \"get\": {\"enabled\": true, \"sql\": \"" << Generation.Tag
        << "\"}}\n";
  }
}

// Whether Table holds exactly the routes of Generation (in any order).
bool HoldsGeneration(const TRouteTable& Table, const TGeneration& Generation) {
  if (Table.Count() != Generation.Urls.size()) return false;
  for (const std::string& url : Generation.Urls) {
    const TRouteJson* route = Table.Find(url);
    if (!route || route->get.sql != Generation.Tag) return false;
  }
  return true;
}

// What one request does with the table it took: classify it and match a
// path. Returns the generation seen, or nullptr for a mixed or broken table.
const TGeneration* ReadLikeARequest(const TRouteTable& Table) {
  const TGeneration* seen = HoldsGeneration(Table, kOld)   ? &kOld
                            : HoldsGeneration(Table, kNew) ? &kNew
                                                           : nullptr;
  if (!seen) return nullptr;
  std::string rurl;
  TRequestVars vars;
  if (!DetectRoute(Table, "/shared/7", rurl, vars) || rurl != "/shared/:id") return nullptr;
  if (Table.Get(rurl).get.sql != seen->Tag || vars.Get("id") != "7") return nullptr;
  return seen;
}

class RouteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tesk-routestore.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FRoot = pattern;
    WriteGeneration(FRoot + "/old", kOld);
    WriteGeneration(FRoot + "/new", kNew);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(FRoot, ignored);
  }

  std::string FRoot;
};

TEST_F(RouteStoreTest, ReadersSeeWholeTablesWhileReloading) {
  TRouteStore store;
  store.Install(BuildRouteTable(FRoot + "/old"));
  ASSERT_TRUE(HoldsGeneration(*store.Current(), kOld));

  std::atomic<bool> stop{false};
  std::atomic<long> broken{0}, seen_old{0}, seen_new{0};
  auto reader = [&] {
    while (!stop.load()) {
      TRouteTablePtr table = store.Current();
      // Read it twice: a reload in between must not change a table in use.
      for (int pass = 0; pass < 2; ++pass) {
        const TGeneration* seen = ReadLikeARequest(*table);
        if (!seen) ++broken;
        if (seen == &kOld) ++seen_old;
        if (seen == &kNew) ++seen_new;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  long installs = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool use_new = installs++ % 2 == 0;
    store.Install(BuildRouteTable(FRoot + (use_new ? "/new" : "/old")));
  }
  stop = true;
  for (std::thread& thread : readers) thread.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(installs, 2);
  // Both generations were really read, so the check above saw swaps.
  EXPECT_GT(seen_old.load(), 0);
  EXPECT_GT(seen_new.load(), 0);
}

}  // namespace
}  // namespace tesk
