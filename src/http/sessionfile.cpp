#include "http/sessionfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "util/fileio.h"
#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// Session files hold visitor state: only the service may read or change them.
constexpr mode_t kSessionFileMode = 0600;
constexpr mode_t kSessionDirectoryMode = 0700;
constexpr mode_t kParentDirectoryMode = 0755;
constexpr int32_t kTempSuffixLength = 12;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// How a value byte is written when it has to be escaped: a backslash and the
// letter. Line breaks and backslashes are always escaped; blanks only at the
// start or end of a value, where the reader would trim them.
struct TEscape {
  char Raw;
  char Letter;
};
constexpr TEscape kEscapes[] = {
    {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {' ', 's'}, {'\v', 'v'}, {'\f', 'f'},
};

const TEscape* EscapeOfRaw(char Raw) {
  for (const TEscape& escape : kEscapes) {
    if (escape.Raw == Raw) return &escape;
  }
  return nullptr;
}

const TEscape* EscapeOfLetter(char Letter) {
  for (const TEscape& escape : kEscapes) {
    if (escape.Letter == Letter) return &escape;
  }
  return nullptr;
}

bool IsBlank(char C) { return kBlanks.find(C) != std::string_view::npos; }

std::string_view Trim(std::string_view Text) {
  size_t first = Text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = Text.find_last_not_of(kBlanks);
  return Text.substr(first, last - first + 1);
}

// Plain values (no backslash, no line break, no blank at either end) are
// written verbatim.
std::string EncodeValue(std::string_view Value) {
  std::string encoded;
  encoded.reserve(Value.size());
  for (size_t i = 0; i < Value.size(); ++i) {
    char c = Value[i];
    bool at_end = i == 0 || i + 1 == Value.size();
    bool escaped = c == '\\' || c == '\n' || c == '\r' || (at_end && IsBlank(c));
    if (escaped) {
      encoded += '\\';
      encoded += EscapeOfRaw(c)->Letter;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// A backslash before a letter of kEscapes stands for its byte; a backslash
// before anything else is kept as written.
std::string DecodeValue(std::string_view Text) {
  std::string decoded;
  decoded.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const TEscape* escape = nullptr;
    if (Text[i] == '\\' && i + 1 < Text.size()) escape = EscapeOfLetter(Text[i + 1]);
    if (escape != nullptr) {
      decoded += escape->Raw;
      ++i;
    } else {
      decoded += Text[i];
    }
  }
  return decoded;
}

// Whether Name survives a write and a read unchanged as a key or section name.
bool IsStorableName(std::string_view Name, std::string_view Forbidden) {
  if (Name.empty() || Name != Trim(Name)) return false;
  if (Name.front() == ';' || Name.front() == '[') return false;
  return Name.find_first_of(Forbidden) == std::string_view::npos;
}

void RequireStorableNames(const std::string& Section, const std::string& Key) {
  if (!IsStorableName(Section, "\r\n[]")) {
    throw std::invalid_argument("session section name cannot be stored: " + Section);
  }
  if (!IsStorableName(Key, "\r\n=")) {
    throw std::invalid_argument("session key name cannot be stored: " + Key);
  }
}

std::string ParentDirectory(const std::string& Path) {
  size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return "";
  return Path.substr(0, slash + 1);
}

// Creates Directory (ending with "/") and its missing parents; the last one
// gets kSessionDirectoryMode.
void CreateDirectories(const std::string& Directory) {
  for (size_t slash = Directory.find('/', 1); slash != std::string::npos;
       slash = Directory.find('/', slash + 1)) {
    std::string part = Directory.substr(0, slash);
    bool last = slash + 1 == Directory.size();
    if (::mkdir(part.c_str(), last ? kSessionDirectoryMode : kParentDirectoryMode) == 0) continue;
    if (errno == EEXIST) continue;
    throw PosixError("mkdir " + part, errno);
  }
}

// Reads the regular file File to its end. SizeHint is its size as fstat
// told: the buffer has room for one byte more, so that a file of that size
// is read whole by one read, whose short count shows the end of the file (a
// regular file reads short only there). A file that has grown meanwhile is
// read on until a read comes back short.
std::string ReadWholeFile(const TFile& File, const std::string& Path, size_t SizeHint) {
  std::string text(SizeHint + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    const size_t room = text.size() - filled;
    const ssize_t got = ::read(File.Fd(), text.data() + filled, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PosixError("read " + Path, errno);
    }
    filled += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < room) break;
  }
  text.resize(filled);
  return text;
}

// The file's bytes; "" when it does not exist. Anything but a regular file
// is refused, so that a FIFO or device never blocks the reader.
std::string ReadFileIfPresent(const std::string& Path) {
  TFile file(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsOpen()) {
    if (errno == ENOENT || errno == ENOTDIR) return "";
    throw PosixError("open " + Path, errno);
  }
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) throw PosixError("fstat " + Path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw PosixError("read " + Path + " (not a regular file)",
                     S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  return ReadWholeFile(file, Path, static_cast<size_t>(st.st_size));
}

void SyncAndClose(TFile& File, const std::string& Path) {
  if (::fsync(File.Fd()) != 0) throw PosixError("fsync " + Path, errno);
  if (::close(File.Release()) != 0) throw PosixError("close " + Path, errno);
}

// Makes a finished rename durable. A directory that cannot be opened (no read
// permission) only loses durability, never the write itself.
void SyncDirectory(const std::string& Directory) {
  TFile dir(
      ::open(Directory.empty() ? "." : Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen() && ::fsync(dir.Fd()) != 0) throw PosixError("fsync " + Directory, errno);
}

// A temporary file name beside Path, unique per writer and never matching
// "*.ini", so that the sweeper and readers never see it as a session.
std::string TemporaryPath(const std::string& Path) {
  std::string directory = ParentDirectory(Path);
  return directory + "." + Path.substr(directory.size()) + "." + RandomString(kTempSuffixLength) +
         ".tmp";
}

// Replaces Path with Text atomically: readers see the old or the new file.
void ReplaceFile(const std::string& Path, const std::string& Text) {
  std::string temporary = TemporaryPath(Path);
  TFile file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSessionFileMode));
  if (!file.IsOpen()) throw PosixError("open " + temporary, errno);
  try {
    WriteAll(file.Fd(), Text.data(), Text.size());
    SyncAndClose(file, temporary);
    if (::rename(temporary.c_str(), Path.c_str()) != 0) throw PosixError("rename " + Path, errno);
  } catch (...) {
    file.Close();
    ::unlink(temporary.c_str());
    throw;
  }
  SyncDirectory(ParentDirectory(Path));
}

}  // namespace

TSessionFile::TSessionFile(std::string Path) : FPath(std::move(Path)) {
  TSection* section = nullptr;
  for (const std::string& raw : SplitLines(ReadFileIfPresent(FPath))) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name(Trim(line.substr(1, line.size() - 2)));
      section = FindSection(name);
      if (section == nullptr) section = &FSections.emplace_back(TSection{name, {}});
      continue;
    }
    size_t equals = line.find('=');
    if (section == nullptr || equals == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, equals)));
    bool known = std::any_of(section->Values.begin(), section->Values.end(),
                             [&](const auto& Pair) { return EqualsNoCase(Pair.first, key); });
    // The first occurrence of a key counts, as for every lookup.
    if (key.empty() || known) continue;
    section->Values.emplace_back(std::move(key), DecodeValue(Trim(line.substr(equals + 1))));
  }
}

TSessionFile::TSection* TSessionFile::FindSection(const std::string& Name) {
  for (TSection& section : FSections) {
    if (EqualsNoCase(section.Name, Name)) return &section;
  }
  return nullptr;
}

const TSessionFile::TSection* TSessionFile::FindSection(const std::string& Name) const {
  return const_cast<TSessionFile*>(this)->FindSection(Name);
}

bool TSessionFile::ValueExists(const std::string& Section, const std::string& Key) const {
  const TSection* section = FindSection(Section);
  if (section == nullptr) return false;
  for (const auto& [name, value] : section->Values) {
    if (EqualsNoCase(name, Key)) return true;
  }
  return false;
}

std::string TSessionFile::ReadString(const std::string& Section, const std::string& Key,
                                     const std::string& Default) const {
  const TSection* section = FindSection(Section);
  if (section == nullptr) return Default;
  for (const auto& [name, value] : section->Values) {
    if (EqualsNoCase(name, Key)) return value;
  }
  return Default;
}

int64_t TSessionFile::ReadInt64(const std::string& Section, const std::string& Key,
                                int64_t Default) const {
  std::string text = ReadString(Section, Key, "");
  std::string_view digits = text;
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return Default;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return Default;
  return value;
}

void TSessionFile::WriteString(const std::string& Section, const std::string& Key,
                               const std::string& Value) {
  WriteStrings(Section, {{Key, Value}});
}

void TSessionFile::WriteStrings(const std::string& Section, const TKeyValues& Values) {
  for (const auto& [key, value] : Values) SetValue(Section, key, value);
  Save();
}

void TSessionFile::SetValue(const std::string& Section, const std::string& Key,
                            const std::string& Value) {
  RequireStorableNames(Section, Key);
  TSection* section = FindSection(Section);
  if (section == nullptr) section = &FSections.emplace_back(TSection{Section, {}});
  for (auto& [name, value] : section->Values) {
    if (EqualsNoCase(name, Key)) {
      value = Value;
      return;
    }
  }
  section->Values.emplace_back(Key, Value);
}

void TSessionFile::WriteInt64(const std::string& Section, const std::string& Key, int64_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

std::string TSessionFile::Text() const {
  std::string text;
  for (const TSection& section : FSections) {
    if (!text.empty()) text += '\n';
    text += '[' + section.Name + "]\n";
    for (const auto& [name, value] : section.Values) text += name + '=' + EncodeValue(value) + '\n';
  }
  return text;
}

void TSessionFile::Delete(const std::string& Path) {
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    throw PosixError("unlink " + Path, errno);
  }
}

void TSessionFile::Save() const {
  std::string directory = ParentDirectory(FPath);
  if (!directory.empty()) CreateDirectories(directory);
  ReplaceFile(FPath, Text());
}

}  // namespace tesk
