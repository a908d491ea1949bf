// TTeskProcess: runs the real tesk_ binary for a black-box test, in a private
// mount namespace (see isolated.sh) with its own /var/log and
// /etc/tesk_config.json, from a private copy of the binary so that the
// program-directory configuration beside it belongs to the test alone.
//
// Every process a test starts is killed when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace tesk::testing {

// A loopback port that nothing listens on right now.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Reads until the peer closes (or the 10 s receive timeout).
inline std::string ReadUntilClosed(int fd) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A receive with a timeout is not restarted after a signal, even one
    // without a handler (a stop and continue).
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

// Sends request raw and returns everything the server answers before it
// closes the connection; "" when nobody listens.
inline std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadUntilClosed(fd);
  ::close(fd);
  return answer;
}

class TTeskProcess {
 public:
  TTeskProcess() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "log");
    binary_ = dir_ / "bin/tesk";
    std::filesystem::copy_file(TESK_BINARY, binary_);
  }
  ~TTeskProcess() { Kill(); }
  TTeskProcess(const TTeskProcess&) = delete;
  TTeskProcess& operator=(const TTeskProcess&) = delete;

  const TTempDir& Dir() const { return dir_; }
  const std::string& Binary() const { return binary_; }
  std::string LogDir() const { return dir_ / "log"; }
  std::string LogPath() const { return dir_ / "log/tesk.log"; }

  // The system configuration (/etc/tesk_config.json) the process will see;
  // without a call, the process sees none.
  void SetSystemConfig(const std::string& json) { systemConfig_ = dir_.Write("etc.json", json); }
  // The configuration beside the binary.
  void SetProgramConfig(const std::string& json) { dir_.Write("bin/tesk_config.json", json); }

  // The limit on open descriptors the process starts with; without a call,
  // the test's own.
  void SetDescriptorLimit(rlim_t soft, rlim_t hard) { descriptorLimit_ = rlimit{soft, hard}; }

  // The process's id once started (the namespace set-up becomes the binary).
  pid_t Pid() const { return pid_; }

  // Starts the binary with args; standard output goes to a file.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> command = {TESK_SOURCE_DIR "/tests/support/isolated.sh", "--log-dir",
                                        LogDir()};
    if (systemConfig_) {
      command.insert(command.end(), {"--config", *systemConfig_});
    } else {
      command.push_back("--no-config");
    }
    command.push_back("--");
    command.push_back(binary_);
    command.insert(command.end(), args.begin(), args.end());
    std::string stdoutPath = dir_ / "stdout";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (descriptorLimit_ && ::setrlimit(RLIMIT_NOFILE, &*descriptorLimit_) != 0) ::_exit(126);
      int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& part : command) argv.push_back(part.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // Runs to completion and returns the exit status (-1 on a signal/timeout).
  int RunToEnd(const std::vector<std::string>& args) {
    Start(args);
    return WaitExit(std::chrono::seconds(20)).value_or(-1);
  }

  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Sends a signal once the binary has taken over its termination signals
  // (before that, the namespace set-up or the program's start would simply
  // die of it).
  void Signal(int number) {
    if (pid_ <= 0) return;
    WaitUntilSignalsHandled(pid_);
    ::kill(pid_, number);
  }

  // Waits until pid blocks SIGTERM, which the service does before it starts
  // any thread.
  static void WaitUntilSignalsHandled(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
      size_t line = status.find("SigBlk:\t");
      if (line == std::string::npos) return;
      bool isTesk = status.rfind("Name:\ttesk\n", 0) == 0;
      unsigned long long mask = std::stoull(status.substr(line + 8, 16), nullptr, 16);
      if (isTesk && (mask & (1ull << (SIGTERM - 1)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string Stdout() const { return ReadFileBytes(dir_ / "stdout"); }
  std::string Log() const { return ReadFileBytes(LogPath()); }

  // Waits until the log holds text; true when it appeared in time.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitForAnyLog({text}, timeout);
  }

  // Waits until the log holds one of texts; true when one appeared in time.
  bool WaitForAnyLog(const std::vector<std::string>& texts,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Log();
      for (const std::string& text : texts) {
        if (log.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until port accepts connections.
  static bool WaitForPort(uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ConnectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The messages (fifth field) of the log records, in order.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      size_t field = 0, pos = 0;
      while (field < 4 && (pos = line.find('\t', pos)) != std::string::npos) {
        ++field;
        ++pos;
      }
      if (field == 4) messages.push_back(line.substr(pos));
    }
    return messages;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  TTempDir dir_;
  std::string binary_;
  std::optional<std::string> systemConfig_;
  std::optional<rlimit> descriptorLimit_;
  pid_t pid_ = -1;
};

}  // namespace tesk::testing
