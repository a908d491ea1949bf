#include "util/helputils.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tesk {

namespace {

constexpr std::string_view kRandomAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool IsDirectory(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every entry that is not a directory, links followed. A link that leads
// nowhere (or into a loop) is listed too, so that the caller's attempt to
// open it fails and is reported like any other file it cannot open; only an
// entry that vanished since the directory was read is left out.
bool IsListedEntry(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool MatchesMask(std::string_view Name, std::string_view Mask) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t name_pos = 0, mask_pos = 0;
  size_t star = std::string_view::npos, star_name = 0;
  while (name_pos < Name.size()) {
    if (mask_pos < Mask.size() && (Mask[mask_pos] == '?' || Mask[mask_pos] == Name[name_pos])) {
      ++name_pos;
      ++mask_pos;
    } else if (mask_pos < Mask.size() && Mask[mask_pos] == '*') {
      star = mask_pos++;
      star_name = name_pos;
    } else if (star != std::string_view::npos) {
      mask_pos = star + 1;
      name_pos = ++star_name;
    } else {
      return false;
    }
  }
  while (mask_pos < Mask.size() && Mask[mask_pos] == '*') ++mask_pos;
  return mask_pos == Mask.size();
}

bool GetFiles(const std::string& StartDir, std::vector<std::string>& List,
              const std::string& Mask) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(StartDir.c_str()), &::closedir);
  if (dir) {
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || !MatchesMask(name, Mask)) continue;
      std::string path = StartDir + name;
      if (IsListedEntry(path)) List.push_back(std::move(path));
    }
  }
  return !List.empty();
}

std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(Text.substr(start));
      break;
    }
    lines.emplace_back(Text.substr(start, end - start));
    start = end + ((Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string ReadTextFile(const std::string& Path) {
  std::ifstream in;
  if (!IsDirectory(Path)) in.open(Path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Unable to open file \"" + Path + "\"");
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Unable to open file \"" + Path + "\"");
  std::string text;
  for (const std::string& line : SplitLines(raw.str())) {
    text += line;
    text += '\n';
  }
  return text;
}

std::string WithTrailingSlash(std::string Path) {
  if (!Path.empty() && Path.back() != '/') Path += '/';
  return Path;
}

std::string RandomString(int32_t length) {
  std::string result;
  result.reserve(static_cast<size_t>(length > 0 ? length : 0));
  unsigned char buffer[64];
  while (static_cast<int32_t>(result.size()) < length) {
    if (RAND_bytes(buffer, sizeof buffer) != 1) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char byte : buffer) {
      // 62 * 4 = 248: bytes from 248 up are dropped so every character is
      // equally likely.
      if (byte >= 248) continue;
      result += kRandomAlphabet[byte % kRandomAlphabet.size()];
      if (static_cast<int32_t>(result.size()) == length) break;
    }
  }
  return result;
}

std::string Md5Hex(std::string_view Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(Data.data(), Data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace tesk
