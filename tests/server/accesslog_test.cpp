// The access log's record text and the client address behind proxies.
#include "server/accesslog.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;

TEST(FormatAccessRecord, OneJsonLineWithUtcMilliseconds) {
  TAccessRecord record;
  // 2024-02-29 23:59:59.007 UTC
  record.Time = std::chrono::system_clock::time_point(1709251199007ms);
  record.Client = "10.1.2.3";
  record.Method = "POST";
  record.Target = "/api/books?q=\"a\\b\"\n";
  record.Status = 201;
  record.BodyBytes = 42;
  record.DurationMicros = 1234;
  record.Route = "/api/books";
  record.KnownSession = true;
  EXPECT_EQ(FormatAccessRecord(record),
            "{\"time\":\"2024-02-29T23:59:59.007Z\",\"client\":\"10.1.2.3\",\"method\":\"POST\","
            "\"target\":\"/api/books?q=\\\"a\\\\b\\\"\\n\",\"status\":201,\"bytes\":42,"
            "\"duration_us\":1234,\"route\":\"/api/books\",\"session\":true}\n");
}

TEST(ClientAddress, TakesForwardedForOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2"};
  struct TCase {
    const char* Peer;
    const char* ForwardedFor;
    const char* Client;
  } cases[] = {
      {"192.0.2.7", "203.0.113.9", "192.0.2.7"},  // not a proxy: the header is a claim
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"10.0.0.1", " 198.51.100.1 , 203.0.113.9 ", "203.0.113.9"},  // right-most untrusted
      {"10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},       // through two proxies
      {"10.0.0.1", "10.0.0.2", "10.0.0.2"},
      {"10.0.0.1", " , ", "10.0.0.1"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ClientAddress(c.Peer, c.ForwardedFor, trusted), c.Client)
        << c.Peer << " / " << c.ForwardedFor;
  }
  EXPECT_EQ(ClientAddress("10.0.0.1", "203.0.113.9", {}), "10.0.0.1");
}

TEST(SplitAddressList, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitAddressList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitAddressList(" 127.0.0.1,,\t10.0.0.1 , "),
            (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
}

// A record goes whole to the file; after a rename the next one starts a new
// file at the path.
TEST(TAccessLog, FollowsRotation) {
  testing::TTempDir dir;
  const std::string path = dir / "logs/access.log";  // the directory is created
  TAccessLog log(path);
  TAccessRecord record;
  record.Target = "/first";
  ASSERT_TRUE(log.Write(record));
  std::filesystem::rename(path, dir / "access.log.1");
  record.Target = "/second";
  ASSERT_TRUE(log.Write(record));
  EXPECT_NE(testing::ReadFileBytes(dir / "access.log.1").find("/first"), std::string::npos);
  const std::string current = testing::ReadFileBytes(path);
  EXPECT_NE(current.find("/second"), std::string::npos);
  EXPECT_EQ(current.find("/first"), std::string::npos);
}

TEST(TAccessLog, UnwritableFileDropsTheRecord) {
  testing::TTempDir dir;
  TAccessLog log(dir.Path());  // a directory
  EXPECT_FALSE(log.Write(TAccessRecord{}));
}

}  // namespace
}  // namespace tesk
