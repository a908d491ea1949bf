#include "util/helputils.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tesk {

namespace {

constexpr std::string_view kRandomAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Secure random bytes, drawn from OpenSSL a block at a time: a call costs
// about a microsecond whatever its size (locks, parameter lookups, a fork
// check), and a new session needs a few dozen bytes. Each thread has its
// own block; a forked child starts with an empty one, so that parent and
// child never hand out the same bytes.
class TRandomBytes {
 public:
  unsigned char Next() {
    if (used_ == sizeof block_) Refill();
    return block_[used_++];
  }
  void Discard() { used_ = sizeof block_; }

 private:
  void Refill() {
    if (RAND_bytes(block_, sizeof block_) != 1) throw std::runtime_error("RAND_bytes failed");
    used_ = 0;
  }
  unsigned char block_[1024];
  size_t used_ = sizeof block_;
};

thread_local TRandomBytes randomBytes;

// Registers, once, the fork handler that empties the forking thread's
// block in the child (the only thread the child has).
void DiscardRandomBytesInForkedChildren() {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { randomBytes.Discard(); }) == 0;
  }();
  if (!registered) throw std::runtime_error("pthread_atfork failed");
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// The MD5 implementation, fetched from its provider once: EVP_md5() makes
// every digest look it up again, under a lock.
const EVP_MD* Md5Algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

// The calling thread's digest context, kept for its next digest: making and
// freeing one costs more than the digest of a short text.
EVP_MD_CTX* ThreadDigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                                &EVP_MD_CTX_free);
  if (!context) throw std::runtime_error("MD5 digest failed");
  return context.get();
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t namePos = 0, maskPos = 0;
  size_t star = std::string_view::npos, starName = 0;
  while (namePos < name.size()) {
    if (maskPos < mask.size() && (mask[maskPos] == '?' || mask[maskPos] == name[namePos])) {
      ++namePos;
      ++maskPos;
    } else if (maskPos < mask.size() && mask[maskPos] == '*') {
      star = maskPos++;
      starName = namePos;
    } else if (star != std::string_view::npos) {
      maskPos = star + 1;
      namePos = ++starName;
    } else {
      return false;
    }
  }
  while (maskPos < mask.size() && mask[maskPos] == '*') ++maskPos;
  return maskPos == mask.size();
}

bool GetFiles(const std::string& startDir, std::vector<std::string>& list,
              const std::string& mask) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(startDir.c_str()), &::closedir);
  if (dir) {
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
      std::string path = startDir + name;
      if (IsListedEntry(path)) list.push_back(std::move(path));
    }
  }
  return !list.empty();
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in;
  if (!IsDirectory(path)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Unable to open file \"" + path + "\"");
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Unable to open file \"" + path + "\"");
  std::string text;
  for (const std::string& line : SplitLines(raw.str())) {
    text += line;
    text += '\n';
  }
  return text;
}

std::string WithTrailingSlash(std::string path, TEmptyPath empty) {
  if (path.empty()) return empty == TEmptyPath::IsRoot ? "/" : "";
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

std::string RandomString(int32_t length) {
  DiscardRandomBytesInForkedChildren();
  std::string result;
  result.reserve(static_cast<size_t>(length > 0 ? length : 0));
  while (static_cast<int32_t>(result.size()) < length) {
    const unsigned char byte = randomBytes.Next();
    // 62 * 4 = 248: bytes from 248 up are dropped so every character is
    // equally likely.
    if (byte < 248) result += kRandomAlphabet[byte % kRandomAlphabet.size()];
  }
  return result;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = ThreadDigestContext();
  if (EVP_DigestInit_ex2(context, Md5Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest, &length) != 1) {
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
