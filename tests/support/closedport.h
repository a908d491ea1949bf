// TClosedPort: a loopback TCP port on which connections are refused for as
// long as the object lives: it is bound but never listened on, so no other
// process can take it meanwhile.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tesk::testing {

class TClosedPort {
 public:
  TClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("no loopback port could be bound");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TClosedPort() { ::close(fd_); }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tesk::testing
