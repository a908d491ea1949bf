/*
 * Tests TSessionFile, which keeps a session's keys in an INI-like text file: the exact bytes it
 * writes, how lines are read back, and which values and names it accepts or refuses. Files are
 * read when the object is built. Writes go to a temporary file that is then renamed over the
 * target, and the tests check that failures leave no temporary behind. Further cases cover
 * missing, vanished and unreadable files, private permissions, parent directories created on first
 * write, the in-memory copy kept by ReadKept through TSmallFileCache, and concurrent writers never
 * showing readers a partial file.
 */
#include "http/sessionfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/smallfilecache.h"
#include "support/tempdir.h"
#include "util/helputils.h"

namespace tesk {
namespace {

using testing::ReadFileBytes;
using testing::TTempDir;

// Thirty-two hex digits, so test files are named like the files the session code makes.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

// Lists the entries directly inside directory. Iteration order is unspecified, so callers only
// compare the result against a single name or an empty list.
std::vector<std::string> DirectoryNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SessionFileTest : public ::testing::Test {
 protected:
  std::string SessionPath() const { return dir_ / (std::string(kId) + ".ini"); }

  // A fresh temporary directory for each test; every file the tests write lives below it.
  TTempDir dir_;
};

TEST_F(SessionFileTest, NewSessionIsExactlyTwoLines) {
  // Writing to a missing file creates it with only the section header and the key, with no blank
  // lines or comments.
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1480838707);
  EXPECT_EQ(ReadFileBytes(SessionPath()), "[Main]\ntime_created=1480838707\n");
}

TEST_F(SessionFileTest, KeysKeepTheOrderOfTheirFirstWrite) {
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1480838707);
  TSessionFile stored(SessionPath());
  // Two writes through one object append their keys in call order.
  stored.WriteString("Main", "id", "1");
  stored.WriteString("Main", "role", "admin");
  // Rewriting a key (in another letter case) keeps its place and spelling.
  TSessionFile(SessionPath()).WriteString("MAIN", "ID", "1");
  EXPECT_EQ(ReadFileBytes(SessionPath()), "[Main]\ntime_created=1480838707\nid=1\nrole=admin\n");
}

// A session read for requests is kept in memory once its file has settled;
// every later change of the file is still seen at once, also one within the
// same second and of the same size.
TEST_F(SessionFileTest, KeptReadSeesEveryChange) {
  TSessionFile(SessionPath()).WriteString("Main", "role", "guest");
  // Waiting past kSettledSeconds lets the cache keep the file. The extra 200 ms stops the exact
  // boundary from deciding the outcome.
  std::this_thread::sleep_for(std::chrono::seconds(TSmallFileCache::kSettledSeconds) +
                              std::chrono::milliseconds(200));
  for (int read = 0; read < 2; ++read) {  // read, then taken from memory
    EXPECT_EQ(TSessionFile::ReadKept(SessionPath()).ReadString("Main", "role", ""), "guest");
  }
  // "admin" has the same five bytes as "guest" and is written within the same second, so neither
  // the file size nor a whole-second time tells the two versions apart.
  TSessionFile(SessionPath()).WriteString("Main", "role", "admin");
  EXPECT_EQ(TSessionFile::ReadKept(SessionPath()).ReadString("Main", "role", ""), "admin");
  TSessionFile::Delete(SessionPath());
  // Once the file is deleted, ReadKept must report nothing rather than return the kept copy.
  EXPECT_FALSE(TSessionFile::ReadKept(SessionPath()).ValueExists("Main", "role"));
}

TEST_F(SessionFileTest, OtherSectionsSurviveARewrite) {
  // The input has a comment line, blanks around "=" and an empty last section. The rewrite drops
  // the comment, trims the blanks, puts a blank line between sections and keeps the empty [Third].
  dir_.Write(std::string(kId) + ".ini",
             "; written by hand\n[Other]\na = 1\n\n[Main]\ntime_created=5\n[Third]\n");
  TSessionFile(SessionPath()).WriteString("Main", "id", "7");
  EXPECT_EQ(ReadFileBytes(SessionPath()),
            "[Other]\na=1\n\n[Main]\ntime_created=5\nid=7\n\n[Third]\n");
}

TEST_F(SessionFileTest, ReadingRules) {
  struct TCase {
    const char* Text;
    const char* Section;
    const char* Key;
    const char* Expected;  // nullptr: the key does not exist
  };
  // The rows fix the read rules. Blanks are trimmed, and section and key names match in any letter
  // case. The value is everything after the first "=". CRLF line ends work. ";" starts a comment
  // only at the start of a line. Keys before any section are ignored. The first of two equal keys
  // wins, and repeated sections merge.
  const TCase kCases[] = {
      {"[Main]\nkey=value\n", "Main", "key", "value"},
      {"  [Main]  \n   key   =   spaced value  \n", "Main", "key", "spaced value"},
      {"[main]\nKEY=x\n", "MAIN", "key", "x"},
      {"[ Main ]\nkey=x\n", "Main", "key", "x"},
      {"[Main]\nkey=a=b=c\n", "Main", "key", "a=b=c"},
      {"[Main]\nkey=\n", "Main", "key", ""},
      {"[Main]\r\nkey=crlf\r\n", "Main", "key", "crlf"},
      {"[Main]\n;key=commented\n", "Main", "key", nullptr},
      {"[Main]\n  ; key=commented\n", "Main", "key", nullptr},
      {"[Main]\nkey;x=semicolon inside\n", "Main", "key;x", "semicolon inside"},
      {"[Main]\nno equals sign\n", "Main", "no equals sign", nullptr},
      {"key=outside\n[Main]\n", "Main", "key", nullptr},
      {"[Other]\nkey=x\n", "Main", "key", nullptr},
      {"[Main]\nkey=first\nkey=second\n", "Main", "key", "first"},
      {"[Main]\na=1\n[Other]\nb=2\n[MAIN]\nkey=merged\n", "Main", "key", "merged"},
      {"[Main]\n=no name\n", "Main", "", nullptr},
      {"", "Main", "key", nullptr},
  };
  for (const TCase& c : kCases) {
    // Each row rewrites the same file, so it reads only its own text.
    std::string path = dir_.Write("case.ini", c.Text);
    TSessionFile file(path);
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(file.ValueExists(c.Section, c.Key), c.Expected != nullptr);
    EXPECT_EQ(file.ReadString(c.Section, c.Key, "<default>"),
              c.Expected != nullptr ? c.Expected : "<default>");
  }
}

TEST_F(SessionFileTest, ReadInt64AcceptsOnlyDecimalIntegers) {
  struct TCase {
    const char* Value;
    int64_t Expected;
  };
  // Accepted: one optional sign and blanks at either end. Refused, giving the default: hex,
  // fractions, trailing text, inner blanks and a bare or doubled sign. "9223372036854775808" is
  // one past INT64_MAX, so it is refused too. No accepted row yields -1, so a -1 result means the
  // value was refused.
  const TCase kCases[] = {
      {"1480838707", 1480838707},
      {"-5", -5},
      {"+7", 7},
      {"  42  ", 42},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {"", -1},
      {"abc", -1},
      {"12abc", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"+", -1},
      {"-", -1},
      {"+-5", -1},
      {"--5", -1},
      {"1 2", -1},
  };
  for (const TCase& c : kCases) {
    std::string path = dir_.Write("int.ini", std::string("[Main]\nn=") + c.Value + "\n");
    EXPECT_EQ(TSessionFile(path).ReadInt64("Main", "n", -1), c.Expected) << '"' << c.Value << '"';
  }
  // int.ini still holds the last row's text; a key it lacks returns the given default, 99.
  EXPECT_EQ(TSessionFile(dir_ / "int.ini").ReadInt64("Main", "missing", 99), 99);
}

TEST_F(SessionFileTest, AnyValueReadsBackUnchangedAndAddsNoKey) {
  // These values would break a naive line format: line breaks, a would-be section header,
  // backslashes, escapes written literally, blanks at the edges, and the empty string.
  const std::string kValues[] = {
      "line1\nline2",  "a\r\nb",   "\n[Main]\ninjected=1",
      "\rx=1",         "\n",       "back\\slash",
      "\\n literal",   "ends\\",   "  leading and trailing blanks\t",
      "inner  spaces", "C:\\temp", "",
  };
  for (const std::string& value : kValues) {
    // Removed for each value so the file ends up holding only this one key.
    std::filesystem::remove(SessionPath());
    TSessionFile(SessionPath()).WriteString("Main", "v", value);
    TSessionFile reread(SessionPath());
    EXPECT_EQ(reread.ReadString("Main", "v", "<default>"), value);
    EXPECT_FALSE(reread.ValueExists("Main", "injected"));
    EXPECT_FALSE(reread.ValueExists("Main", "x"));
    // Exactly two lines, the header and v, show that line breaks inside the value were encoded and
    // not written out.
    EXPECT_EQ(SplitLines(ReadFileBytes(SessionPath())).size(), 2u) << ReadFileBytes(SessionPath());
  }
}

TEST_F(SessionFileTest, PlainValuesAreStoredVerbatim) {
  TSessionFile file(SessionPath());
  // A value with ";", "=" and brackets, but no line break or backslash, is written byte for byte.
  file.WriteString("Main", "role", "admin user;x=1 [y]");
  file.WriteString("Main", "path", "/a/b?c=d&e");
  EXPECT_EQ(ReadFileBytes(SessionPath()), "[Main]\nrole=admin user;x=1 [y]\npath=/a/b?c=d&e\n");
}

TEST_F(SessionFileTest, NamesThatCannotBeStoredAreRefused) {
  // Each of these keys would read back differently: empty, containing "=", a line break, a blank
  // at either end, or starting with ";" or "[".
  const std::string kBadKeys[] = {"", "a=b", "a\nb", "a\rb", " a", "a ", ";a", "[a"};
  TSessionFile file(SessionPath());
  for (const std::string& key : kBadKeys) {
    EXPECT_THROW(file.WriteString("Main", key, "1"), std::invalid_argument) << key;
  }
  EXPECT_THROW(file.WriteString("Ma]in", "key", "1"), std::invalid_argument);
  EXPECT_THROW(file.WriteString("Main\n", "key", "1"), std::invalid_argument);
  // Every refused write throws before the disk is touched, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(SessionPath()));
}

TEST_F(SessionFileTest, MissingFileReadsAsEmpty) {
  // A missing file is not an error: it reads as empty and is not created by reading.
  TSessionFile file(SessionPath());
  EXPECT_FALSE(file.ValueExists("Main", "time_created"));
  EXPECT_EQ(file.ReadString("Main", "time_created", "d"), "d");
  EXPECT_EQ(file.ReadInt64("Main", "time_created", 0), 0);
  EXPECT_EQ(file.Text(), "");
  EXPECT_FALSE(std::filesystem::exists(SessionPath()));
  // A path below a regular file cannot exist either.
  std::string belowFile = dir_.Write("plain", "x") + "/" + kId + ".ini";
  EXPECT_EQ(TSessionFile(belowFile).Text(), "");
}

// Synced or not, a write finds a missing directory and makes it; one that
// was removed after an earlier write is made again.
TEST_F(SessionFileTest, FirstWriteCreatesDirectoryAndParents) {
  // Both write paths: a synced write through an opened file, and an unsynced one through
  // NotYetWritten.
  const std::pair<const char*, std::function<void(const std::string&)>> writes[] = {
      {"synced",
       [](const std::string& path) { TSessionFile(path).WriteInt64("Main", "time_created", 1); }},
      {"unsynced",
       [](const std::string& path) {
         TSessionFile::NotYetWritten(path).WriteInt64Unsynced("Main", "time_created", 1);
       }},
  };
  for (const auto& [kind, write] : writes) {
    SCOPED_TRACE(kind);
    // Each write kind starts with no a/ at all.
    std::filesystem::remove_all(dir_ / "a");
    std::string path = dir_ / "a/b/sessions/" + kId + ".ini";
    for (int round = 0; round < 2; ++round) {
      // The second round removes the parents after a successful write, so the directory has to be
      // checked again on each write, not remembered.
      if (round == 1) std::filesystem::remove_all(dir_ / "a/b");
      write(path);
      EXPECT_EQ(ReadFileBytes(path), "[Main]\ntime_created=1\n");
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // No group or other permission bits are allowed on the file or on its directory.
      EXPECT_EQ(st.st_mode & 0077, 0u) << "session files are private";
      ASSERT_EQ(::stat((dir_ / "a/b/sessions").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u) << "the session directory is private";
      // A single name shows that no temporary file was left behind.
      EXPECT_EQ(DirectoryNames(dir_ / "a/b/sessions"),
                std::vector<std::string>{std::string(kId) + ".ini"})
          << "nothing but the session file is left";
    }
  }
}

// A new session's file is written whole from what was set, whatever a stale
// file of the same name held.
TEST_F(SessionFileTest, NotYetWrittenFileReadsNothing) {
  TSessionFile(SessionPath()).WriteString("Main", "user", "old");
  // The stale file holds user=old, yet this object reads nothing.
  TSessionFile file = TSessionFile::NotYetWritten(SessionPath());
  EXPECT_FALSE(file.ValueExists("Main", "user"));
  file.WriteInt64Unsynced("Main", "time_created", 7);
  // The write replaces the whole file, so the stale user line is gone.
  EXPECT_EQ(ReadFileBytes(SessionPath()), "[Main]\ntime_created=7\n");
}

// An update replaces the file while it is there and never creates it again
// once it has gone (its session ended meanwhile); either way no temporary
// file is left.
TEST_F(SessionFileTest, UpdateReplacesOnlyAFileThatIsStillThere) {
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1);
  TSessionFile reader(SessionPath());
  // Returns true because the file was still there and has been replaced with the merged keys.
  EXPECT_TRUE(reader.UpdateStrings("Main", {{"user", "ann"}}));
  EXPECT_EQ(ReadFileBytes(SessionPath()), "[Main]\ntime_created=1\nuser=ann\n");

  // Built, and so read, before the delete, so it still holds the old content.
  TSessionFile late(SessionPath());
  TSessionFile::Delete(SessionPath());
  // Returns false and writes nothing: the file is not recreated and the directory stays empty.
  EXPECT_FALSE(late.UpdateStrings("Main", {{"user", "eve"}}));
  EXPECT_TRUE(DirectoryNames(dir_.Path()).empty());
  // A session directory that has gone is not made again either.
  std::filesystem::remove_all(dir_ / "gone");
  // Here the parent directory is missing too, and it stays missing.
  EXPECT_FALSE(TSessionFile(dir_ / "gone/x.ini").UpdateStrings("Main", {{"user", "eve"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
}

TEST_F(SessionFileTest, DeleteRemovesFileAndIgnoresMissingOne) {
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1);
  TSessionFile::Delete(SessionPath());
  EXPECT_FALSE(std::filesystem::exists(SessionPath()));
  EXPECT_NO_THROW(TSessionFile::Delete(SessionPath()));
  // A missing parent directory is ignored as well.
  EXPECT_NO_THROW(TSessionFile::Delete(dir_ / "no/such/dir.ini"));
  std::filesystem::create_directory(dir_ / "dir.ini");
  // A directory at the path is not a missing file, so it is reported.
  EXPECT_THROW(TSessionFile::Delete(dir_ / "dir.ini"), std::system_error);
}

TEST_F(SessionFileTest, UnreadableFilesThrowInsteadOfReadingAsEmpty) {
  std::filesystem::create_directory(dir_ / "dir.ini");
  // A directory at the path throws rather than reading as empty.
  EXPECT_THROW(TSessionFile(dir_ / "dir.ini"), std::system_error);
  // A FIFO would block a plain open for reading until a writer appears.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.ini").c_str(), 0600), 0);
  EXPECT_THROW(TSessionFile(dir_ / "fifo.ini"), std::system_error);
  // A symlink that points at itself can never be resolved.
  ASSERT_EQ(::symlink("loop.ini", (dir_ / "loop.ini").c_str()), 0);
  EXPECT_THROW(TSessionFile(dir_ / "loop.ini"), std::system_error);
}

TEST_F(SessionFileTest, FailedWriteThrowsAndLeavesNoTemporaryFile) {
  // The target is a directory: the rename over it fails after the temporary
  // file was written.
  TSessionFile target(dir_ / "target.ini");
  std::filesystem::create_directory(dir_ / "target.ini");
  EXPECT_THROW(target.WriteString("Main", "k", "v"), std::system_error);
  // Only the directory remains, so the temporary written before the failed rename was removed.
  EXPECT_EQ(DirectoryNames(dir_.Path()), std::vector<std::string>{"target.ini"});
  // A directory that cannot be created.
  std::string blocked = dir_.Write("file", "x") + "/sub/" + kId + ".ini";
  EXPECT_THROW(TSessionFile(blocked).WriteString("Main", "k", "v"), std::system_error);
}

// Writers rewrite one session file while readers open it: every read sees a
// whole file, and no temporary file is ever taken for a session or left over.
TEST_F(SessionFileTest, ConcurrentWritersNeverShowReadersAPartialFile) {
  // Seeds the two lines every reader checks, which no writer touches.
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1480838707);
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0}, reads{0}, writes{0}, listedExtra{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; !stop.load(); ++n) {
        // Each writer owns one key and varies its length from 100 to 149 bytes, so the file size
        // keeps changing.
        TSessionFile(SessionPath())
            .WriteString("Main", "key" + std::to_string(w), std::string(100 + n % 50, 'x'));
        ++writes;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        TSessionFile file(SessionPath());
        // A read counts as bad if the creation time or the first two lines differ from the seed.
        if (file.ReadInt64("Main", "time_created", 0) != 1480838707 ||
            !file.Text().starts_with("[Main]\ntime_created=1480838707\n")) {
          ++badReads;
        }
        std::vector<std::string> sessions;
        // A temporary file must never show up as *.ini, where it would be taken for a second
        // session.
        GetFiles(dir_.Path() + "/", sessions, "*.ini");
        if (sessions.size() != 1) ++listedExtra;
        ++reads;
      }
    });
  }
  // One second of contention. The counts below confirm that both writers and readers made
  // progress.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(writes.load(), kWriters);
  EXPECT_GT(reads.load(), kReaders);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(listedExtra.load(), 0);
  EXPECT_EQ(DirectoryNames(dir_.Path()), std::vector<std::string>{std::string(kId) + ".ini"});
}

}  // namespace
}  // namespace tesk
