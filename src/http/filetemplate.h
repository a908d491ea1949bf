// TFileTemplate: makes new files that hold a common text as hard links of
// one unnamed file that holds it. Creating a name is then one change to the
// directory: no inode, no data block and no write of its own, which makes
// a new session's file (nothing but its creation second, the same for every
// session of that second) about half as costly to make, and its memory and
// disk share those of the others.
//
// The linked names are ordinary files that readers see whole from their
// first moment. They share one inode until each is replaced, so they must
// only ever be changed by replacing them (a new file renamed over the
// name), never in place: a write into one would show in all of them.
//
// The unnamed file (O_TMPFILE) has no name that could be left behind: it
// goes with its last link. Where the file system offers no unnamed files or
// links, CreateLinked answers false and the caller writes its own file.
//
// Owned by the file session store; thread safety: safe on any number of
// threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tesk {

class TFileTemplate {
 public:
  // How the unnamed file is linked: by its descriptor where the kernel
  // allows it (the cheaper way), falling back to its /proc entry for good
  // at the first refusal; or always through /proc.
  enum class TLinkWay { DescriptorFirst, ThroughProc };
  explicit TFileTemplate(TLinkWay way = TLinkWay::DescriptorFirst);
  ~TFileTemplate();
  TFileTemplate(const TFileTemplate&) = delete;
  TFileTemplate& operator=(const TFileTemplate&) = delete;

  // Makes path a link of the unnamed file in path's directory that holds
  // text, which is made first when the latest one is another directory's
  // or holds another text. Returns false, having made nothing, when
  // something is at path already or linking failed; after a failure the
  // same text is not tried again, so a file system that cannot link costs
  // one try per text. Texts and directories are expected to change seldom
  // (a new session's text, once a second).
  bool CreateLinked(const std::string& path, const std::string& text);

 private:
  struct TUnnamedFile;
  std::shared_ptr<const TUnnamedFile> HolderOf(const std::string& directory,
                                               const std::string& text);
  void GiveUp(const std::shared_ptr<const TUnnamedFile>& failed);
  // Makes path a link of holder's file; errno tells why not.
  bool Link(const TUnnamedFile& holder, const std::string& path);

  std::mutex mutex_;
  // The file of the latest directory and text; a user keeps its own
  // reference, so the descriptor stays open until its last link is made.
  std::shared_ptr<const TUnnamedFile> current_;
  // Cleared once linking by descriptor proved forbidden here.
  std::atomic<bool> linkByDescriptor_;
};

}  // namespace tesk
