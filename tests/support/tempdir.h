// TTempDir: a fresh directory under /tmp, removed with everything in it when
// the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tesk::testing {

class TTempDir {
 public:
  TTempDir() {
    char pattern[] = "/tmp/tesk-test.XXXXXX";
    FPath = ::mkdtemp(pattern);
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // The directory path, without a trailing "/".
  const std::string& Path() const { return FPath; }
  // Path() + "/" + Name.
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

  // Writes Content to Name (parents created) and returns the full path.
  std::string Write(const std::string& Name, const std::string& Content) const {
    std::string path = *this / Name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << Content;
    return path;
  }

 private:
  std::string FPath;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tesk::testing
