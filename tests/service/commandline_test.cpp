/*
 * Tests the service's command line in two ways: ParseCommandLine is fed argument lists and its
 * TCommandLine flags are compared against tables, and the built binary is run through TTeskProcess
 * to check its exit status, standard output and log. Each table row holds the arguments with the
 * expected results, and every loop tags failures with the printed arguments. The process tests
 * rebuild the expected help text from the binary's path. The configuration tests set TESK_CONFIG
 * before their runs and remove it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service/daemonapp.h"
#include "support/teskprocess.h"

namespace tesk {
namespace {

using testing::TTeskProcess;

// The rows show that dash forms match only in lower case, while slash forms match in any case.
// Joined short flags such as "-ri" set nothing, and stray words such as "x" are passed over.
TEST(ParseCommandLine, VerbTable) {
  struct TCase {
    std::vector<std::string> Args;
    bool Install, Uninstall, Run, Background;
    // These fields have defaults, so a row that lists only the first four flags expects the later
    // four to be false.
    bool Check = false, NoDb = false, OpenApi = false, InitSessions = false;
  } cases[] = {
      {{}, false, false, false, false},
      {{"-i"}, true, false, false, false},
      {{"--install"}, true, false, false, false},
      {{"/install"}, true, false, false, false},
      {{"/INSTALL"}, true, false, false, false},
      {{"/UnInstall"}, false, true, false, false},
      {{"--INSTALL"}, false, false, false, false},
      {{"-I"}, false, false, false, false},
      {{"--run=now"}, false, false, true, false},
      {{"-d", "-r"}, false, false, true, false},
      {{"-r", "-b"}, false, false, true, true},
      {{"--background"}, false, false, false, true},
      {{"-ri"}, false, false, false, false},
      {{"x", "-u", "y"}, false, true, false, false},
      {{"-c"}, false, false, false, false, true, false},
      {{"--check", "--no-db"}, false, false, false, false, true, true},
      {{"--no-db"}, false, false, false, false, false, true},
      {{"-C"}, false, false, false, false, false, false},
      {{"/check"}, false, false, false, false, false, false},
      {{"--openapi"}, false, false, false, false, false, false, true},
      {{"-o"}, false, false, false, false, false, false, false},
      {{"--init-sessions"}, false, false, false, false, false, false, false, true},
      {{"--init-session"}, false, false, false, false, false, false, false, false},
  };
  for (const TCase& c : cases) {
    // The printed argument vector is streamed into each EXPECT, so a failure names its row.
    std::string label = ::testing::PrintToString(c.Args);
    TCommandLine line = ParseCommandLine(c.Args);
    EXPECT_EQ(line.Install, c.Install) << label;
    EXPECT_EQ(line.Uninstall, c.Uninstall) << label;
    EXPECT_EQ(line.Run, c.Run) << label;
    EXPECT_EQ(line.Background, c.Background) << label;
    EXPECT_EQ(line.Check, c.Check) << label;
    EXPECT_EQ(line.NoDb, c.NoDb) << label;
    EXPECT_EQ(line.OpenApi, c.OpenApi) << label;
    EXPECT_EQ(line.InitSessions, c.InitSessions) << label;
  }
}

// --config takes the next argument or its "=" value, made absolute against
// the working directory; a --config without a value names nothing.
TEST(ParseCommandLine, ConfigPath) {
  // Relative config paths are expected as cwd + "/" + name. In the row {"--config", "-r"}, "-r" is
  // taken as the file name, which gives cwd + "/-r" with Run false. A "=" value is normalised, so
  // /srv/a/../tesk.json becomes /srv/tesk.json.
  const std::string cwd = std::filesystem::current_path().string();
  struct TCase {
    std::vector<std::string> Args;
    std::string ConfigPath;
    bool Run;
  } cases[] = {
      {{"-r"}, "", true},
      {{"-r", "--config", "/srv/tesk.json"}, "/srv/tesk.json", true},
      {{"--config", "/srv/tesk.json", "-r"}, "/srv/tesk.json", true},
      {{"-r", "--config=/srv/a/../tesk.json"}, "/srv/tesk.json", true},
      {{"-r", "--config", "site.json"}, cwd + "/site.json", true},
      {{"--config", "-r"}, cwd + "/-r", false},
      {{"-r", "--config"}, "", true},
  };
  for (const TCase& c : cases) {
    std::string label = ::testing::PrintToString(c.Args);
    TCommandLine line = ParseCommandLine(c.Args);
    EXPECT_EQ(line.ConfigPath, c.ConfigPath) << label;
    EXPECT_EQ(line.Run, c.Run) << label;
  }
}

// The usage line names the path the binary was run by, and the whole text must match byte for
// byte.
std::string ExpectedHelp(const std::string& path) {
  return "Usage: " + path +
         " [command]\n"
         "Where command is one of the following:\n"
         "  -i --install   To install the program as a service\n"
         "  -u --uninstall To uninstall the service\n"
         "  -r --run       To run the service\n"
         "  -c --check     To check the configuration and the route files\n"
         "     --no-db     with --check: do not connect to the database\n"
         "     --openapi   To print the OpenAPI description of the route files\n"
         "     --config FILE  with --run, --check or --openapi: read FILE instead of the "
         "default configuration (also TESK_CONFIG)\n"

         "     --init-sessions To create the session table in the database\n";
}

// Invocations that end at once: exit status 0, and either the help text or
// nothing on standard output; none of them starts the service.
TEST(CommandLine, VerbsThatEndAtOnce) {
  // Help is printed for no arguments, for help flags and for flags that are not a verb on their
  // own (-b, -d, --no-db, --INSTALL). Rows that contain an install or uninstall verb print
  // nothing, even alongside -r or -c.
  struct TCase {
    std::vector<std::string> Args;
    bool PrintsHelp;
  } cases[] = {
      {{}, true},
      {{"-h"}, true},
      {{"--help"}, true},
      {{"-b"}, true},
      {{"--INSTALL"}, true},
      {{"-d"}, true},
      {{"--no-db"}, true},
      {{"/INSTALL"}, false},
      {{"-i"}, false},
      {{"-u"}, false},
      {{"--uninstall"}, false},
      {{"-i", "-r"}, false},
      {{"-r", "-u"}, false},
      {{"-i", "-c"}, false},
  };
  for (const TCase& c : cases) {
    std::string label = ::testing::PrintToString(c.Args);
    // A fresh process object for each row means Stdout and Log hold that run's output only.
    TTeskProcess tesk;
    EXPECT_EQ(tesk.RunToEnd(c.Args), 0) << label;
    EXPECT_EQ(tesk.Stdout(), c.PrintsHelp ? ExpectedHelp(tesk.Binary()) : "") << label;
    EXPECT_EQ(tesk.Log(), "") << label;
  }
}

// The check verb reads the configuration files and reports; without them
// it reports both missing and ends with status 1. It never starts the service.
TEST(CommandLine, CheckReportsAndSetsTheExitStatus) {
  TTeskProcess tesk;
  EXPECT_EQ(tesk.RunToEnd({"--check"}), 1);
  // The second path is the binary's directory, cut at its last '/'; for example, /build/tesk gives
  // /build/tesk_config.json.
  EXPECT_EQ(tesk.Stdout(),
            "/etc/tesk_config.json: file not found; Tesk cannot serve without it\n" +
                tesk.Binary().substr(0, tesk.Binary().rfind('/')) +
                "/tesk_config.json: file not found; the session sweeper does not run\n"
                "2 files checked, 2 problems\n");
  EXPECT_EQ(tesk.Log(), "");
}

// The check verb reads the file TESK_CONFIG names, or --config's, which
// wins; that one file stands for the sweeper's too.
TEST(CommandLine, CheckReadsTheChosenConfigurationFile) {
  TTeskProcess tesk;
  const std::string fromEnvironment = tesk.Dir().Write("env.json", "{\"Port\": 0}");
  const std::string fromOption = tesk.Dir().Write("option.json", "{\"Port\": 0}");
  ::setenv("TESK_CONFIG", fromEnvironment.c_str(), 1);
  const int viaEnvironment = tesk.RunToEnd({"--check"});
  // The report is saved here because the next RunToEnd replaces Stdout.
  const std::string reportViaEnvironment = tesk.Stdout();
  const int viaOption = tesk.RunToEnd({"--check", "--config", fromOption});
  ::unsetenv("TESK_CONFIG");
  EXPECT_EQ(viaEnvironment, 1);
  EXPECT_TRUE(reportViaEnvironment.starts_with(fromEnvironment + ": ")) << reportViaEnvironment;
  // A Port of 0 is reported as a problem, together with its place in the file.
  EXPECT_TRUE(reportViaEnvironment.find(fromEnvironment + ": line 1, pos 9: Port is 0") !=
              std::string::npos)
      << reportViaEnvironment;
  // Only one file is counted, because the chosen file also stands for the sweeper's configuration.
  EXPECT_TRUE(reportViaEnvironment.find("\n1 files checked, ") != std::string::npos)
      << reportViaEnvironment;
  EXPECT_EQ(viaOption, 1);
  EXPECT_TRUE(tesk.Stdout().starts_with(fromOption + ": ")) << tesk.Stdout();
}

}  // namespace
}  // namespace tesk
