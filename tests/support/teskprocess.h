// TTeskProcess: runs the real tesk binary for a black-box test, in a private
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

// Connects to 127.0.0.1:Port; -1 on failure.
inline int ConnectLoopback(uint16_t Port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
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
inline std::string ReadUntilClosed(int Fd) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(Fd, buffer, sizeof buffer, 0);
    // A receive with a timeout is not restarted after a signal, even one
    // without a handler (a stop and continue).
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

// Sends Request raw and returns everything the server answers before it
// closes the connection; "" when nobody listens.
inline std::string RawExchange(uint16_t Port, const std::string& Request) {
  int fd = ConnectLoopback(Port);
  if (fd < 0) return "";
  ::send(fd, Request.data(), Request.size(), MSG_NOSIGNAL);
  std::string answer = ReadUntilClosed(fd);
  ::close(fd);
  return answer;
}

class TTeskProcess {
 public:
  TTeskProcess() {
    std::filesystem::create_directories(FDir / "bin");
    std::filesystem::create_directories(FDir / "log");
    FBinary = FDir / "bin/tesk";
    std::filesystem::copy_file(TESK_BINARY, FBinary);
  }
  ~TTeskProcess() { Kill(); }
  TTeskProcess(const TTeskProcess&) = delete;
  TTeskProcess& operator=(const TTeskProcess&) = delete;

  const TTempDir& Dir() const { return FDir; }
  const std::string& Binary() const { return FBinary; }
  std::string LogDir() const { return FDir / "log"; }
  std::string LogPath() const { return FDir / "log/tesk.log"; }

  // The system configuration (/etc/tesk_config.json) the process will see;
  // without a call, the process sees none.
  void SetSystemConfig(const std::string& Json) { FSystemConfig = FDir.Write("etc.json", Json); }
  // The configuration beside the binary.
  void SetProgramConfig(const std::string& Json) { FDir.Write("bin/tesk_config.json", Json); }

  // The limit on open descriptors the process starts with; without a call,
  // the test's own.
  void SetDescriptorLimit(rlim_t Soft, rlim_t Hard) { FDescriptorLimit = rlimit{Soft, Hard}; }

  // The process's id once started (the namespace set-up becomes the binary).
  pid_t Pid() const { return FPid; }

  // Starts the binary with Args; standard output goes to a file.
  void Start(const std::vector<std::string>& Args) {
    std::vector<std::string> command = {TESK_SOURCE_DIR "/tests/support/isolated.sh", "--log-dir",
                                        LogDir()};
    if (FSystemConfig) {
      command.insert(command.end(), {"--config", *FSystemConfig});
    } else {
      command.push_back("--no-config");
    }
    command.push_back("--");
    command.push_back(FBinary);
    command.insert(command.end(), Args.begin(), Args.end());
    std::string stdout_path = FDir / "stdout";
    FPid = ::fork();
    if (FPid == 0) {
      if (FDescriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*FDescriptorLimit) != 0) ::_exit(126);
      int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& part : command) argv.push_back(part.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // Runs to completion and returns the exit status (-1 on a signal/timeout).
  int RunToEnd(const std::vector<std::string>& Args) {
    Start(Args);
    return WaitExit(std::chrono::seconds(20)).value_or(-1);
  }

  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds Timeout) {
    auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (FPid > 0) {
      int status = 0;
      pid_t done = ::waitpid(FPid, &status, WNOHANG);
      if (done == FPid) {
        FPid = -1;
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
  void Signal(int Number) {
    if (FPid <= 0) return;
    WaitUntilSignalsHandled(FPid);
    ::kill(FPid, Number);
  }

  // Waits until Pid blocks SIGTERM, which the service does before it starts
  // any thread.
  static void WaitUntilSignalsHandled(pid_t Pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string status = ReadFileBytes("/proc/" + std::to_string(Pid) + "/status");
      size_t line = status.find("SigBlk:\t");
      if (line == std::string::npos) return;
      bool is_tesk = status.rfind("Name:\ttesk\n", 0) == 0;
      unsigned long long mask = std::stoull(status.substr(line + 8, 16), nullptr, 16);
      if (is_tesk && (mask & (1ull << (SIGTERM - 1)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool Running() { return FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == 0; }

  std::string Stdout() const { return ReadFileBytes(FDir / "stdout"); }
  std::string Log() const { return ReadFileBytes(LogPath()); }

  // Waits until the log holds Text; true when it appeared in time.
  bool WaitForLog(const std::string& Text,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(Text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until Port accepts connections.
  static bool WaitForPort(uint16_t Port,
                          std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ConnectLoopback(Port);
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
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }

 private:
  TTempDir FDir;
  std::string FBinary;
  std::optional<std::string> FSystemConfig;
  std::optional<rlimit> FDescriptorLimit;
  pid_t FPid = -1;
};

}  // namespace tesk::testing
