// Fuzzes the session file reader and writer. The input is NUL-separated:
// section, key, value, then the file text (the rest, NUL bytes included).
// The file text is written to a file of this process and read; the text the
// reader would write must read back to itself. Then the key is written
// through the normal write path (unless its names cannot be stored) and read
// back: the value must come back as written and nothing else may change.
//
// The file lives in a directory made once per process under $TMPDIR (or
// /tmp) and removed when the process exits normally.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzinput.h"
#include "http/sessionfile.h"
#include "util/fileio.h"

namespace {

using tesk::fuzz::PieceOr;
using tesk::fuzz::Require;

class TScratchDirectory {
 public:
  TScratchDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tesk-fuzz-session.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw tesk::PosixError("mkdtemp " + pattern, errno);
    path_ = pattern;
  }
  ~TScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TScratchDirectory(const TScratchDirectory&) = delete;
  TScratchDirectory& operator=(const TScratchDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The session file of this process.
const std::string& SessionPath() {
  static const TScratchDirectory directory;
  static const std::string path = directory.Path() + "/session.ini";
  return path;
}

void WriteFile(const std::string& path, std::string_view text) {
  tesk::TFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.IsOpen()) throw tesk::PosixError("open " + path, errno);
  tesk::WriteAll(file.Fd(), text.data(), text.size());
}

// Writes key through TSessionFile and reads the file again.
void CheckWrite(tesk::TSessionFile& session, const std::string& section, const std::string& key,
                const std::string& value) {
  try {
    session.WriteString(section, key, value);
  } catch (const std::invalid_argument&) {
    return;  // names that would not read back are refused before anything is written
  }
  const tesk::TSessionFile reread(session.Path());
  Require(reread.ValueExists(section, key), "a written key is missing");
  Require(reread.ReadString(section, key, "") == value, "a written value reads back changed");
  Require(reread.Text() == session.Text(), "a write changed other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces = tesk::fuzz::SplitInput(data, size, 4);
  const std::string section(PieceOr(pieces, 0, "Main"));
  const std::string key(PieceOr(pieces, 1, "time_created"));
  const std::string value(PieceOr(pieces, 2, ""));
  const std::string& path = SessionPath();

  WriteFile(path, PieceOr(pieces, 3, ""));
  tesk::TSessionFile session(path);
  session.ReadInt64(section, key, 0);
  const std::string text = session.Text();
  WriteFile(path, text);
  Require(tesk::TSessionFile(path).Text() == text, "the written form does not read back");

  CheckWrite(session, section, key, value);
  return 0;
}
