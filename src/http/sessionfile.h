// TSessionFile: one session's INI file (section "Main" with time_created and
// the values routes store). Opening reads the whole file into memory (or
// takes the text kept from an earlier read of the same version); every
// write rewrites the whole file atomically (temporary file in the same
// directory, then rename), so readers see the old or the new file, never a
// part of one, and is on the disk when it returns (file and directory
// synced), except the unsynced write of a file whose loss harms nobody.
// UpdateStrings swaps the new file in only while the old one is there, so
// that a session removed meanwhile does not come back.
//
// Thread safety: one object per thread; many objects may work on the same
// path at once (the last writer wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk {

class TFileTemplate;

class TSessionFile {
 public:
  // Reads path; a missing file reads as empty. Throws std::system_error when
  // the file exists but cannot be read.
  explicit TSessionFile(std::string path);
  // Reads path as the constructor does, but a settled file read before
  // costs one stat of its name: its text stays in memory for as long as a
  // stat shows the very version it was read from (see TSmallFileCache). For
  // the sessions of requests, which are read far more often than written.
  static TSessionFile ReadKept(std::string path);
  // The object for a file not written yet (a new session's, whose name is
  // fresh): nothing is read.
  static TSessionFile NotYetWritten(std::string path);

  const std::string& Path() const { return path_; }

  // Section and key names are matched ASCII case-insensitively.
  bool ValueExists(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;
  // Returns fallback when the key is missing or not a decimal integer.
  int64_t ReadInt64(const std::string& section, const std::string& key, int64_t fallback) const;

  // Sets the key and at once rewrites the file, creating the directory and its
  // parents when they are missing. Throws std::system_error on failure.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInt64(const std::string& section, const std::string& key, int64_t value);
  // As WriteInt64, but without waiting for the disk: a power cut may lose
  // the write. For a file whose loss harms nobody, such as a new session
  // that holds nothing but its creation time. Where no file is at the path
  // yet, it is created there and written, a single change to the directory;
  // until the write it is empty (the sweeper leaves young empty files
  // alone). A file already there is replaced atomically. With linkSource,
  // the file is made as its link when it can be (see TFileTemplate).
  void WriteInt64Unsynced(const std::string& section, const std::string& key, int64_t value,
                          TFileTemplate* linkSource = nullptr);
  // Sets every key of values in order, then rewrites the file once, so other
  // readers see all of them or none.
  using TKeyValues = std::vector<std::pair<std::string, std::string>>;
  void WriteStrings(const std::string& section, const TKeyValues& values);
  // As WriteStrings, but only while the file is still there: a file that
  // has gone meanwhile (its session renewed, expired or removed) is never
  // created again. Returns false when it had gone; the file system is then
  // left as it was (the keys are set in memory all the same).
  bool UpdateStrings(const std::string& section, const TKeyValues& values);

  // Sets every key of values, writes the whole file under newPath and then
  // removes the file at the old path; the object names newPath afterwards.
  // The new file is complete before the old one goes, so one of the two
  // holds the keys at every moment. Throws std::system_error on failure (the
  // old file then stays).
  void MoveTo(const std::string& newPath, const std::string& section, const TKeyValues& values);

  // Sets the keys in memory only, for a copy of a session kept elsewhere
  // (its file is never written).
  void SetInMemory(const std::string& section, const TKeyValues& values);
  // Every key of section with its value, in file order.
  TKeyValues Values(const std::string& section) const;

  // The file text as it would be written now.
  std::string Text() const;

  // Removes the file at path; a missing file is no error.
  static void Delete(const std::string& path);

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  void Parse(std::string_view text);
  void ReadLine(std::string_view line, TSection*& section);
  TSection* FindSection(const std::string& name);
  const TSection* FindSection(const std::string& name) const;
  enum class TDurability { Synced, Unsynced };
  struct TUnread {};

  TSessionFile(std::string path, TUnread) : path_(std::move(path)) {}

  // Sets one key in memory; Save writes the file.
  void SetValue(const std::string& section, const std::string& key, const std::string& value);
  void Save(TDurability durability, TFileTemplate* linkSource = nullptr) const;

  std::string path_;
  std::vector<TSection> sections_;
};

}  // namespace tesk
