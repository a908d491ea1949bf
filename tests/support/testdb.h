// The throwaway PostgreSQL and MariaDB servers that scripts/test.sh starts
// for the database tests (tests/support/dbservers.sh): their settings, read
// from the TESK_TEST_* environment variables, and SQL run on them as the
// test user through the command line clients, to set up and inspect data.
//
// Nothing is cached: every call reads the environment afresh and runs one
// client process. Neither the SQL text nor the password passes through a
// shell or onto a command line: the statements reach the client on its
// standard input, the password through the child's own environment.
// Thread-safe as long as nobody changes the environment meanwhile.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesk::testing {

// A missing setting or a failed client run. GoogleTest reports an exception
// that leaves a test body as a failure with its text; tests that expect a
// statement to fail can catch it.
class TTestDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the test servers are and how to log in to them.
struct TTestDbSettings {
  std::string pgSocketDir;  // PostgreSQL's socket directory (the socket: .s.PGSQL.5432)
  std::string mysqlSocket;  // MariaDB's socket file
  std::string user;         // the same user on both servers
  std::string password;
  std::string database;  // the same database name on both servers
  std::string dir;       // the directory that holds both servers
};

namespace testdb_detail {

// The value of the environment variable Name. When it is missing or empty,
// fails the current test (so that the failure shows even when a caller
// swallows the exception) and throws TTestDbError.
inline std::string RequiredVariable(const char* name) {
  const char* value = ::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  std::string message = std::string("run the tests through scripts/test.sh: ") + name + " not set";
  ADD_FAILURE() << message;
  throw TTestDbError(message);
}

// An unnamed temporary file, closed (and so gone) with the object.
class TTempFile {
 public:
  TTempFile() {
    char pattern[] = "/tmp/tesk-sql.XXXXXX";
    fd_ = ::mkostemp(pattern, O_CLOEXEC);
    if (fd_ < 0)
      throw TTestDbError(std::string("cannot make a temporary file: ") + strerror(errno));
    ::unlink(pattern);
  }
  ~TTempFile() { ::close(fd_); }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  int Fd() const { return fd_; }

  // Writes Text and rewinds, so that a child reading the descriptor starts
  // at the beginning.
  void WriteAndRewind(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw TTestDbError(std::string("write: ") + strerror(errno));
      done += static_cast<size_t>(wrote);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }

  // Everything in the file, from its beginning.
  std::string ReadAll() const {
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
      ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    return text;
  }

 private:
  int fd_;
};

class TSpawnActions {
 public:
  TSpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~TSpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;

  void Redirect(int fromFd, int toFd) {
    ::posix_spawn_file_actions_adddup2(&actions_, fromFd, toFd);
  }
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

inline std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The environment of a client child: exactly these variables and a PATH,
// nothing of the test process's own (no PGHOST, MYSQL_HOST or the like).
inline std::vector<std::string> ClientEnvironment(std::vector<std::string> variables) {
  const char* path = ::getenv("PATH");
  variables.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  variables.push_back("LC_ALL=C.UTF-8");
  return variables;
}

// Runs the client Arguments[0] (searched in PATH) with Arguments and exactly
// Environment, Sql on its standard input. Returns its standard output
// without the final line feed. Throws TTestDbError, with the client's
// standard error and the statements, when it cannot run or exits non-zero.
inline std::string RunClient(std::vector<std::string> arguments,
                             std::vector<std::string> environment, const std::string& sql) {
  TTempFile input, output, errors;
  input.WriteAndRewind(sql);
  TSpawnActions actions;
  actions.Redirect(input.Fd(), STDIN_FILENO);
  actions.Redirect(output.Fd(), STDOUT_FILENO);
  actions.Redirect(errors.Fd(), STDERR_FILENO);
  std::vector<char*> argv = NullTerminated(arguments);
  std::vector<char*> envp = NullTerminated(environment);
  pid_t pid;
  int failed = ::posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), envp.data());
  if (failed != 0) {
    throw TTestDbError("cannot run " + arguments[0] + ": " + strerror(failed));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    throw TTestDbError(arguments[0] + " failed (" + how + "): " + errors.ReadAll() +
                       "statements: " + sql);
  }
  std::string text = output.ReadAll();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace testdb_detail

inline std::string TestPgSocketDir() {
  return testdb_detail::RequiredVariable("TESK_TEST_PG_SOCKET_DIR");
}
inline std::string TestMysqlSocket() {
  return testdb_detail::RequiredVariable("TESK_TEST_MYSQL_SOCKET");
}
inline std::string TestDbUser() { return testdb_detail::RequiredVariable("TESK_TEST_DB_USER"); }
inline std::string TestDbPassword() {
  return testdb_detail::RequiredVariable("TESK_TEST_DB_PASSWORD");
}
inline std::string TestDbName() { return testdb_detail::RequiredVariable("TESK_TEST_DB_NAME"); }
inline std::string TestDbDir() { return testdb_detail::RequiredVariable("TESK_TEST_DB_DIR"); }

// All the settings at once. A missing one fails the test, naming it, and
// throws TTestDbError.
inline TTestDbSettings TestDbSettings() {
  return TTestDbSettings{TestPgSocketDir(), TestMysqlSocket(), TestDbUser(),
                         TestDbPassword(),  TestDbName(),      TestDbDir()};
}

// Runs Sql (one or more statements, each ending with ";") on the PostgreSQL
// test server as the test user, in autocommit, stopping at the first error.
// Returns the rows of every statement that gives any, one per line, columns
// separated by "|", NULL as the empty text, without the final line feed.
// Throws TTestDbError when a statement fails.
inline std::string PostgresSql(const std::string& sql) {
  TTestDbSettings settings = TestDbSettings();
  // The client of the server's own version, without Debian's version-picking
  // wrapper (which costs more than the statement); the server's socket has
  // the default port.
  return testdb_detail::RunClient(
      {"/usr/lib/postgresql/15/bin/psql", "-X", "-w", "-h", settings.pgSocketDir, "-p", "5432",
       "-U", settings.user, "-d", settings.database, "-v", "ON_ERROR_STOP=1", "-qAt"},
      testdb_detail::ClientEnvironment(
          {"PGPASSWORD=" + settings.password, "PGCLIENTENCODING=UTF8"}),
      sql);
}

// Runs Sql (one or more statements, each ending with ";") on the MariaDB test
// server as the test user, in autocommit, stopping at the first error.
// Returns the rows of every statement that gives any, one per line, columns
// separated by a tab, in the client's batch form (NULL as "NULL"; tab, line
// feed, backslash and NUL in values escaped as \t, \n, \\ and \0), without
// the final line feed. Throws TTestDbError when a statement fails.
inline std::string MariaDbSql(const std::string& sql) {
  TTestDbSettings settings = TestDbSettings();
  // No option file is read, so nothing of the machine's client
  // configuration (or a ~/.my.cnf) changes where or how it connects.
  return testdb_detail::RunClient(
      {"mariadb", "--no-defaults", "--socket=" + settings.mysqlSocket, "-u", settings.user,
       "--default-character-set=utf8mb4", "-N", "-B", settings.database},
      testdb_detail::ClientEnvironment({"MYSQL_PWD=" + settings.password}), sql);
}

}  // namespace tesk::testing
