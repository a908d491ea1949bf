#include <gtest/gtest.h>

#include "service/daemonapp.h"
#include "support/teskprocess.h"

namespace tesk {
namespace {

using testing::TTeskProcess;

TEST(ParseCommandLine, VerbTable) {
  struct TCase {
    std::vector<std::string> Args;
    bool Install, Uninstall, Run, Background;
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
  };
  for (const TCase& c : cases) {
    std::string label = ::testing::PrintToString(c.Args);
    TCommandLine line = ParseCommandLine(c.Args);
    EXPECT_EQ(line.Install, c.Install) << label;
    EXPECT_EQ(line.Uninstall, c.Uninstall) << label;
    EXPECT_EQ(line.Run, c.Run) << label;
    EXPECT_EQ(line.Background, c.Background) << label;
  }
}

std::string ExpectedHelp(const std::string& Path) {
  return "Usage: " + Path +
         " [command]\n"
         "Where command is one of the following:\n"
         "  -i --install   To install the program as a service\n"
         "  -u --uninstall To uninstall the service\n"
         "  -r --run       To run the service\n";
}

// Invocations that end at once: exit status 0, and either the help text or
// nothing on standard output; none of them starts the service.
TEST(CommandLine, VerbsThatEndAtOnce) {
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
      {{"/INSTALL"}, false},
      {{"-i"}, false},
      {{"-u"}, false},
      {{"--uninstall"}, false},
      {{"-i", "-r"}, false},
      {{"-r", "-u"}, false},
  };
  for (const TCase& c : cases) {
    std::string label = ::testing::PrintToString(c.Args);
    TTeskProcess tesk;
    EXPECT_EQ(tesk.RunToEnd(c.Args), 0) << label;
    EXPECT_EQ(tesk.Stdout(), c.PrintsHelp ? ExpectedHelp(tesk.Binary()) : "") << label;
    EXPECT_EQ(tesk.Log(), "") << label;
  }
}

}  // namespace
}  // namespace tesk
