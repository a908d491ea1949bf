// TSocketSink on a socket pair whose reading end stops reading mid-answer.
#include "http/socketio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <system_error>

namespace tesk::http_internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kSendTimeout = 300ms;

class SocketSinkTest : public ::testing::Test {
 protected:
  // A new pair: the server end sends with a small buffer and a short send
  // timeout, as a connection whose client stopped reading.
  void OpenPair() {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server_ = TFile(ends[0]);
    client_ = TFile(ends[1]);
    const int small = 16 * 1024;
    ::setsockopt(server_.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    SetSocketTimeout(server_.Fd(), SO_SNDTIMEO, kSendTimeout);
    SetSocketTimeout(client_.Fd(), SO_RCVTIMEO, 5s);
  }

  // Everything the client end receives until the server end is closed.
  std::future<std::string> ReadAllInTheBackground() {
    return std::async(std::launch::async, [fd = client_.Fd()] {
      std::string received;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, got);
      return received;
    });
  }

  TFile server_;
  TFile client_;
};

// The head is held back, the body fills the socket and the send times out.
// What went out must stay a prefix of head and body: the head must not
// follow part of the body, and the flush after the failure must not wait
// for the stalled client a second time.
TEST_F(SocketSinkTest, SendFailingPartWayLeavesNothingToSendAgain) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n";
  const std::string body(4 * 1024 * 1024, 'b');
  for (const bool kept : {false, true}) {
    OpenPair();
    std::future<std::string> received;
    {
      TSocketSink sink(server_.Fd(), kept);
      sink.Write(head);
      EXPECT_THROW(sink.Write(body), std::system_error) << kept;
      received = ReadAllInTheBackground();
      const auto flushStart = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(sink.Flush()) << kept;
      EXPECT_LT(std::chrono::steady_clock::now() - flushStart, kSendTimeout / 2) << kept;
    }
    server_.Close();
    const std::string got = received.get();
    EXPECT_GT(got.size(), head.size()) << kept;
    EXPECT_LT(got.size(), head.size() + body.size()) << kept;
    // Compared as a flag: a failure would print megabytes.
    EXPECT_TRUE(std::string_view(head + body).starts_with(got))
        << kept << ": a second head at " << got.find("HTTP/", 1);
  }
}

}  // namespace
}  // namespace tesk::http_internal
