// TTdsPeer: the TDS test peer (tests/tdspeer/tdspeer.py), a stand-in for
// SQL Server, run as a child process on a free loopback port. Started by the
// constructor, stopped with SIGTERM and waited for by the destructor; it also
// ends when the thread that started it does, so a crashed test leaves none
// behind: start it on a thread that outlives its use (the main thread).
//
// Needs TESK_SOURCE_DIR and TESK_PYTHON3 (the test targets define both).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "config/configjson.h"

namespace tesk::testing {

class TTdsPeer {
 public:
  static constexpr const char* kUser = "tesk";
  static constexpr const char* kPassword = "peer-Secret'1";
  static constexpr const char* kDatabase = "tesk";
  // Generous: a loaded machine may run sanitizer builds side by side.
  static constexpr int kStartSeconds = 60;

  // Throws std::runtime_error when the peer does not announce its port
  // within kStartSeconds.
  TTdsPeer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave the peer behind.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      const std::string script = std::string(TESK_SOURCE_DIR) + "/tests/tdspeer/tdspeer.py";
      ::execl(TESK_PYTHON3, TESK_PYTHON3, script.c_str(), "--port", "0", "--user", kUser,
              "--password", kPassword, "--database", kDatabase, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    const std::string line = ReadLine(out[0]);
    ::close(out[0]);
    if (pid_ < 0 || !line.starts_with("port ")) {
      Stop();
      throw std::runtime_error("the TDS peer did not start: \"" + line + "\"");
    }
    port_ = std::stoi(line.substr(5));
  }
  ~TTdsPeer() { Stop(); }
  TTdsPeer(const TTdsPeer&) = delete;
  TTdsPeer& operator=(const TTdsPeer&) = delete;

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The database settings that reach the peer with the "mssql" driver.
  TDBJson Db() const {
    TDBJson db;
    db.driver = "mssql";
    db.host = Host();
    db.database = kDatabase;
    db.user = kUser;
    db.password = kPassword;
    db.charset = "UTF-8";
    return db;
  }

 private:
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, kStartSeconds * 1000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tesk::testing
