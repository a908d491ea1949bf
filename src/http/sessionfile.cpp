#include "http/sessionfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "http/filetemplate.h"
#include "http/smallfilecache.h"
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

const TEscape* EscapeOfRaw(char raw) {
  for (const TEscape& escape : kEscapes) {
    if (escape.Raw == raw) return &escape;
  }
  return nullptr;
}

const TEscape* EscapeOfLetter(char letter) {
  for (const TEscape& escape : kEscapes) {
    if (escape.Letter == letter) return &escape;
  }
  return nullptr;
}

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// The reader trims every kind of white space around lines, names and values.
std::string_view Trim(std::string_view text) { return TrimBlanks(text, kBlanks); }

// Plain values (no backslash, no line break, no blank at either end) are
// written verbatim.
std::string EncodeValue(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool atEnd = i == 0 || i + 1 == value.size();
    bool escaped = c == '\\' || c == '\n' || c == '\r' || (atEnd && IsBlank(c));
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
std::string DecodeValue(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const TEscape* escape = nullptr;
    if (text[i] == '\\' && i + 1 < text.size()) escape = EscapeOfLetter(text[i + 1]);
    if (escape != nullptr) {
      decoded += escape->Raw;
      ++i;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Whether name survives a write and a read unchanged as a key or section name.
bool IsStorableName(std::string_view name, std::string_view forbidden) {
  if (name.empty() || name != Trim(name)) return false;
  if (name.front() == ';' || name.front() == '[') return false;
  return name.find_first_of(forbidden) == std::string_view::npos;
}

void RequireStorableNames(const std::string& section, const std::string& key) {
  if (!IsStorableName(section, "\r\n[]")) {
    throw std::invalid_argument("session section name cannot be stored: " + section);
  }
  if (!IsStorableName(key, "\r\n=")) {
    throw std::invalid_argument("session key name cannot be stored: " + key);
  }
}

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

// Creates directory (ending with "/") and its missing parents; the last one
// gets kSessionDirectoryMode.
void CreateDirectories(const std::string& directory) {
  for (size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    std::string part = directory.substr(0, slash);
    bool last = slash + 1 == directory.size();
    if (::mkdir(part.c_str(), last ? kSessionDirectoryMode : kParentDirectoryMode) == 0) continue;
    if (errno == EEXIST) continue;
    throw PosixError("mkdir " + part, errno);
  }
}

// Reads the regular file file to its end. sizeHint is its size as fstat
// told: the buffer has room for one byte more, so that a file of that size
// is read whole by one read, whose short count shows the end of the file (a
// regular file reads short only there). A file that has grown meanwhile is
// read on until a read comes back short.
std::string ReadWholeFile(const TFile& file, const std::string& path, size_t sizeHint) {
  std::string text(sizeHint + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    const size_t room = text.size() - filled;
    const ssize_t got = ::read(file.Fd(), text.data() + filled, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PosixError("read " + path, errno);
    }
    filled += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < room) break;
  }
  text.resize(filled);
  return text;
}

// The file at path opened for reading, or a closed TFile when there is
// none. O_NONBLOCK: a FIFO put in its place must never block the reader.
TFile OpenIfPresent(const std::string& path) {
  TFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsOpen() && errno != ENOENT && errno != ENOTDIR) {
    throw PosixError("open " + path, errno);
  }
  return file;
}

// Anything but a regular file (a FIFO, a device) is refused.
void RequireRegularFile(const struct stat& info, const std::string& path) {
  if (!S_ISREG(info.st_mode)) {
    throw PosixError("read " + path + " (not a regular file)",
                     S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
}

struct stat StatOpened(const TFile& file, const std::string& path) {
  struct stat info;
  if (::fstat(file.Fd(), &info) != 0) throw PosixError("fstat " + path, errno);
  RequireRegularFile(info, path);
  return info;
}

// The file's bytes; "" when it does not exist.
std::string ReadFileIfPresent(const std::string& path) {
  const TFile file = OpenIfPresent(path);
  if (!file.IsOpen()) return "";
  return ReadWholeFile(file, path, static_cast<size_t>(StatOpened(file, path).st_size));
}

// Session texts read for requests, kept while their files stay unchanged:
// at most this many, of at most this size each (4 MB in all).
constexpr size_t kKeptSessions = 1024;
constexpr off_t kMaxKeptSessionBytes = 4096;

TSmallFileCache& KeptSessions() {
  static TSmallFileCache kept(kKeptSessions, kMaxKeptSessionBytes);
  return kept;
}

// As ReadFileIfPresent, through the kept texts. A file is looked at by name
// first; when that shows a version kept, nothing more is done. A file
// changed a moment ago is read without being kept (it is likely to change
// again); a settled one is read and kept as the version that its open
// descriptor shows, which the name may have left meanwhile.
TSmallFileCache::TBytes ReadKeptFileIfPresent(const std::string& path) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw PosixError("stat " + path, errno);
    return std::make_shared<const std::string>();
  }
  RequireRegularFile(named, path);
  TSmallFileCache& kept = KeptSessions();
  if (TSmallFileCache::TBytes text = kept.Find(path, named)) return text;
  const TFile file = OpenIfPresent(path);
  if (!file.IsOpen()) return std::make_shared<const std::string>();
  const time_t now = std::time(nullptr);
  if (!TSmallFileCache::IsSettled(named, now)) {
    return std::make_shared<const std::string>(
        ReadWholeFile(file, path, static_cast<size_t>(named.st_size)));
  }
  const struct stat opened = StatOpened(file, path);
  auto text = std::make_shared<const std::string>(
      ReadWholeFile(file, path, static_cast<size_t>(opened.st_size)));
  kept.Store(path, opened, text, now);
  return text;
}

void Close(TFile& file, const std::string& path) {
  if (::close(file.Release()) != 0) throw PosixError("close " + path, errno);
}

// Makes a finished rename durable. A directory that cannot be opened (no read
// permission) only loses durability, never the write itself.
void SyncDirectory(const std::string& directory) {
  TFile dir(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen() && ::fsync(dir.Fd()) != 0) throw PosixError("fsync " + directory, errno);
}

// A temporary file name beside path, unique per writer and never matching
// "*.ini", so that the sweeper and readers never see it as a session.
std::string TemporaryPath(const std::string& path) {
  std::string directory = ParentDirectory(path);
  return directory + "." + path.substr(directory.size()) + "." + RandomString(kTempSuffixLength) +
         ".tmp";
}

// Creates path, which must not exist yet, for writing. Its directory is made
// only when it turns out to be missing, so that a write to an existing one
// costs no system call for it. When the file cannot be created it is
// returned closed, with errno telling why.
TFile CreateNewFile(const std::string& path, const std::string& directory) {
  const auto create = [&path] {
    return TFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSessionFileMode));
  };
  TFile file = create();
  if (!file.IsOpen() && errno == ENOENT && !directory.empty()) {
    CreateDirectories(directory);
    file = create();
  }
  return file;
}

// Creates the temporary file beside path.
TFile CreateTemporaryBeside(const std::string& path, const std::string& temporary) {
  TFile file = CreateNewFile(temporary, ParentDirectory(path));
  if (!file.IsOpen()) throw PosixError("open " + temporary, errno);
  return file;
}

// Writes text into file, the new temporary file temporary (synced when
// asked), and hands it to install, which moves it into place and returns
// whether it did. A temporary file that was not moved is removed again,
// also when anything throws.
template <typename TInstall>
bool WriteThenInstall(TFile file, const std::string& temporary, const std::string& text,
                      bool synced, TInstall&& install) {
  bool installed = false;
  try {
    WriteAll(file.Fd(), text.data(), text.size());
    if (synced && ::fsync(file.Fd()) != 0) throw PosixError("fsync " + temporary, errno);
    Close(file, temporary);
    installed = install(temporary);
  } catch (...) {
    file.Close();
    ::unlink(temporary.c_str());
    throw;
  }
  if (!installed) ::unlink(temporary.c_str());
  return installed;
}

// Replaces path with text atomically: readers see the old or the new file.
// A synced replacement is on the disk when this returns.
void ReplaceFile(const std::string& path, const std::string& text, bool synced) {
  const std::string temporary = TemporaryPath(path);
  TFile file = CreateTemporaryBeside(path, temporary);
  WriteThenInstall(std::move(file), temporary, text, synced, [&path](const std::string& name) {
    if (::rename(name.c_str(), path.c_str()) != 0) throw PosixError("rename " + path, errno);
    return true;
  });
  if (synced) SyncDirectory(ParentDirectory(path));
}

// Whether something is at path.
bool IsPresent(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw PosixError("access " + path, errno);
}

// Moves temporary over path only while path exists, and returns whether it
// did. The exchange fails with ENOENT when path has gone, so a file removed
// meanwhile never comes back; afterwards temporary names the old file,
// which is removed (should that fail, only a stray temporary file stays).
// Where the file system cannot exchange, path is looked for and then
// replaced: a removal between the two still lets the file come back.
bool ExchangeIfPresent(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  if (errno == ENOENT) return false;
  if (errno != EINVAL && errno != ENOSYS) throw PosixError("rename " + path, errno);
  if (!IsPresent(path)) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw PosixError("rename " + path, errno);
  return true;
}

// As ReplaceFile (synced), but only while a file is at path: it is never
// created, nor its directory. Returns false, having changed nothing, when
// path has gone.
bool ReplaceExistingFile(const std::string& path, const std::string& text) {
  const std::string temporary = TemporaryPath(path);
  TFile file = CreateNewFile(temporary, "");
  if (!file.IsOpen()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // the directory has gone
    throw PosixError("open " + temporary, errno);
  }
  const bool replaced =
      WriteThenInstall(std::move(file), temporary, text, true,
                       [&path](const std::string& name) { return ExchangeIfPresent(name, path); });
  if (replaced) SyncDirectory(ParentDirectory(path));
  return replaced;
}

// Creates path and writes text into it: one directory operation, the
// cheapest way a new file can come to be. Between the create and the write
// the file is empty, which no reader can mistake for a session: a new
// session's name is unknown to its client until the answer goes out, and
// the sweeper leaves a young empty file alone. A write that fails removes
// the file again. Returns false, having changed nothing, when something is
// already at path; the caller then replaces it the usual way.
bool CreateExclusively(const std::string& path, const std::string& text) {
  TFile file = CreateNewFile(path, ParentDirectory(path));
  if (!file.IsOpen()) {
    if (errno == EEXIST) return false;
    throw PosixError("open " + path, errno);
  }
  try {
    WriteAll(file.Fd(), text.data(), text.size());
    Close(file, path);
  } catch (...) {
    file.Close();
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

}  // namespace

TSessionFile::TSessionFile(std::string path) : path_(std::move(path)) {
  Parse(ReadFileIfPresent(path_));
}

TSessionFile TSessionFile::ReadKept(std::string path) {
  TSessionFile file(std::move(path), TUnread{});
  file.Parse(*ReadKeptFileIfPresent(file.path_));
  return file;
}

void TSessionFile::Parse(std::string_view text) {
  TSection* section = nullptr;
  ForEachLine(text, [&](std::string_view raw) { ReadLine(Trim(raw), section); });
}

// One line of the file, read into the sections; section is the one that the
// lines read so far opened last (none before the first).
void TSessionFile::ReadLine(std::string_view line, TSection*& section) {
  if (line.empty() || line.front() == ';') return;
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    std::string name(Trim(line.substr(1, line.size() - 2)));
    section = FindSection(name);
    if (section == nullptr) section = &sections_.emplace_back(TSection{name, {}});
    return;
  }
  size_t equals = line.find('=');
  if (section == nullptr || equals == std::string_view::npos) return;
  std::string key(Trim(line.substr(0, equals)));
  bool known = std::any_of(section->Values.begin(), section->Values.end(),
                           [&](const auto& pair) { return EqualsNoCase(pair.first, key); });
  // The first occurrence of a key counts, as for every lookup.
  if (key.empty() || known) return;
  section->Values.emplace_back(std::move(key), DecodeValue(Trim(line.substr(equals + 1))));
}

TSessionFile TSessionFile::NotYetWritten(std::string path) {
  return TSessionFile(std::move(path), TUnread{});
}

TSessionFile::TSection* TSessionFile::FindSection(const std::string& name) {
  for (TSection& section : sections_) {
    if (EqualsNoCase(section.Name, name)) return &section;
  }
  return nullptr;
}

const TSessionFile::TSection* TSessionFile::FindSection(const std::string& name) const {
  return const_cast<TSessionFile*>(this)->FindSection(name);
}

bool TSessionFile::ValueExists(const std::string& section, const std::string& key) const {
  const TSection* found = FindSection(section);
  if (found == nullptr) return false;
  for (const auto& [name, value] : found->Values) {
    if (EqualsNoCase(name, key)) return true;
  }
  return false;
}

std::string TSessionFile::ReadString(const std::string& section, const std::string& key,
                                     const std::string& fallback) const {
  const TSection* found = FindSection(section);
  if (found == nullptr) return fallback;
  for (const auto& [name, value] : found->Values) {
    if (EqualsNoCase(name, key)) return value;
  }
  return fallback;
}

int64_t TSessionFile::ReadInt64(const std::string& section, const std::string& key,
                                int64_t fallback) const {
  std::string text = ReadString(section, key, "");
  std::string_view digits = text;
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return fallback;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

void TSessionFile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value) {
  WriteStrings(section, {{key, value}});
}

void TSessionFile::WriteStrings(const std::string& section, const TKeyValues& values) {
  SetInMemory(section, values);
  Save(TDurability::Synced);
}

bool TSessionFile::UpdateStrings(const std::string& section, const TKeyValues& values) {
  SetInMemory(section, values);
  return ReplaceExistingFile(path_, Text());
}

void TSessionFile::MoveTo(const std::string& newPath, const std::string& section,
                          const TKeyValues& values) {
  SetInMemory(section, values);
  const std::string oldPath = std::exchange(path_, newPath);
  Save(TDurability::Synced);
  Delete(oldPath);
}

void TSessionFile::SetValue(const std::string& section, const std::string& key,
                            const std::string& value) {
  RequireStorableNames(section, key);
  TSection* found = FindSection(section);
  if (found == nullptr) found = &sections_.emplace_back(TSection{section, {}});
  for (auto& [name, stored] : found->Values) {
    if (EqualsNoCase(name, key)) {
      stored = value;
      return;
    }
  }
  found->Values.emplace_back(key, value);
}

void TSessionFile::WriteInt64(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TSessionFile::WriteInt64Unsynced(const std::string& section, const std::string& key,
                                      int64_t value, TFileTemplate* linkSource) {
  SetValue(section, key, std::to_string(value));
  Save(TDurability::Unsynced, linkSource);
}

void TSessionFile::SetInMemory(const std::string& section, const TKeyValues& values) {
  for (const auto& [key, value] : values) SetValue(section, key, value);
}

TSessionFile::TKeyValues TSessionFile::Values(const std::string& section) const {
  const TSection* found = FindSection(section);
  return found ? found->Values : TKeyValues();
}

std::string TSessionFile::Text() const {
  std::string text;
  for (const TSection& section : sections_) {
    if (!text.empty()) text += '\n';
    text += '[' + section.Name + "]\n";
    for (const auto& [name, value] : section.Values) text += name + '=' + EncodeValue(value) + '\n';
  }
  return text;
}

void TSessionFile::Delete(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    throw PosixError("unlink " + path, errno);
  }
}

void TSessionFile::Save(TDurability durability, TFileTemplate* linkSource) const {
  const std::string text = Text();
  // An unsynced write is a new session's, whose name is fresh: it is linked
  // or created, and replaces a file only in the rare case that one is there.
  if (durability == TDurability::Unsynced) {
    if (linkSource && linkSource->CreateLinked(path_, text)) return;
    if (CreateExclusively(path_, text)) return;
  }
  ReplaceFile(path_, text, durability == TDurability::Synced);
}

}  // namespace tesk
