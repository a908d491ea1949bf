#include "http/filetemplate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/fileio.h"

namespace tesk {

namespace {

// Linked files are session files: private to the service.
constexpr mode_t kLinkedFileMode = 0600;

// The directory of path, where its unnamed file is made.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash + 1);
}

}  // namespace

struct TFileTemplate::TUnnamedFile {
  std::string Directory;
  std::string Text;
  // Closed when the file could not be made or linked.
  TFile File;
  // The name under which the open file can be linked.
  std::string LinkSource;
};

TFileTemplate::TFileTemplate(TLinkWay way) : linkByDescriptor_(way == TLinkWay::DescriptorFirst) {}

TFileTemplate::~TFileTemplate() = default;

bool TFileTemplate::CreateLinked(const std::string& path, const std::string& text) {
  const std::shared_ptr<const TUnnamedFile> holder = HolderOf(DirectoryOf(path), text);
  if (!holder->File.IsOpen()) return false;
  if (Link(*holder, path)) return true;
  if (errno != EEXIST) GiveUp(holder);
  return false;
}

bool TFileTemplate::Link(const TUnnamedFile& holder, const std::string& path) {
  if (linkByDescriptor_.load(std::memory_order_relaxed)) {
    if (::linkat(holder.File.Fd(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Older kernels link by descriptor only for privileged processes
    // and answer ENOENT; so does a directory that has gone.
    if (errno != ENOENT) return false;
  }
  // The file's entry under /proc links what is open, not a name, with no
  // privilege; its path costs a few lookups more.
  if (::linkat(AT_FDCWD, holder.LinkSource.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    return false;
  }
  linkByDescriptor_.store(false, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<const TFileTemplate::TUnnamedFile> TFileTemplate::HolderOf(
    const std::string& directory, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ && current_->Text == text && current_->Directory == directory) return current_;
  auto made = std::make_shared<TUnnamedFile>();
  made->Directory = directory;
  made->Text = text;
  made->File = TFile(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kLinkedFileMode));
  if (made->File.IsOpen()) {
    try {
      WriteAll(made->File.Fd(), text.data(), text.size());
      made->LinkSource = "/proc/self/fd/" + std::to_string(made->File.Fd());
    } catch (const std::system_error&) {
      made->File.Close();
    }
  }
  current_ = std::move(made);
  return current_;
}

void TFileTemplate::GiveUp(const std::shared_ptr<const TUnnamedFile>& failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != failed) return;
  auto closed = std::make_shared<TUnnamedFile>();
  closed->Directory = failed->Directory;
  closed->Text = failed->Text;
  current_ = std::move(closed);
}

}  // namespace tesk
