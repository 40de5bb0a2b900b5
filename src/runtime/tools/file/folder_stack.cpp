#include "runtime/tools/file/folder_stack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarvo::runtime::tools::file {

namespace {

// Listings are read in large batches straight from the kernel: a directory stream costs a stat, two
// fcntl calls and a buffer of its own per folder.
constexpr std::size_t kListingBytes = 32 * 1024;
// A frame whose listing grew past this gives its storage back when its folder is done, so that one wide
// folder does not keep its size at that depth for the rest of the walk.
constexpr std::size_t kKeptNameBytes = 64 * 1024;

}  // namespace

void WalkGaps::add(std::string_view path) {
  ++folders;
  if (first.size() < kNamesKept) first.emplace_back(path);
}

std::string unsearched_folders_line(std::uint64_t folders, const std::vector<std::string>& shown) {
  if (folders == 0) return {};
  std::string line = std::to_string(folders) + (folders == 1 ? " folder" : " folders") +
                     " not searched (could not be opened): ";
  for (std::size_t i = 0; i < shown.size(); ++i) line += (i ? ", " : "") + shown[i];
  if (folders > shown.size()) line += ", and " + std::to_string(folders - shown.size()) + " more";
  return line;
}

FolderStack::FolderStack(std::string start, bool sorted, WalkGaps& gaps)
    : path_(std::move(start)), sorted_(sorted), gaps_(gaps) {}

FolderStack::~FolderStack() {
  for (std::size_t i = 0; i < depth_; ++i)
    if (frames_[i].fd >= 0) ::close(frames_[i].fd);
}

bool FolderStack::enter(int fd, int open_errno) {
  if (fd < 0) {
    // Gone since it was listed, or no folder any more: nothing of the tree is missed.
    if (open_errno != ENOENT && open_errno != ENOTDIR) gaps_.add(path_);
    return false;
  }
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.fd = fd;
  frame.length = path_.size();
  list(frame);
  release_outer();
  return true;
}

void FolderStack::list(Frame& frame) {
  frame.names.clear();
  frame.order.clear();
  frame.next = 0;
  frame.gitignore = frame.ignore = false;
  if (buffer_.empty()) buffer_.resize(kListingBytes);
  for (bool more = true; more;) {
    const ssize_t got = ::getdents64(frame.fd, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      gaps_.add(path_);  // what was read is walked; the rest of the folder is not
      break;
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + offset);
      offset += entry->d_reclen;
      // The position after the last entry at the largest offset is the end the file system itself marks
      // (ext4's and btrfs's hashed listings): asking again would only hear that the folder is done.
      if (offset >= got && entry->d_off == std::numeric_limits<decltype(entry->d_off)>::max()) more = false;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (name[0] == '.') {
        frame.gitignore = frame.gitignore || std::strcmp(name, ".gitignore") == 0;
        frame.ignore = frame.ignore || std::strcmp(name, ".ignore") == 0;
      }
      frame.order.push_back(static_cast<std::uint32_t>(frame.names.size()));
      frame.names += static_cast<char>(entry->d_type);
      frame.names.append(name);
      frame.names += '\0';
    }
  }
  if (sorted_) {
    const char* names = frame.names.data();
    std::sort(frame.order.begin(), frame.order.end(), [names](std::uint32_t a, std::uint32_t b) {
      return std::strcmp(names + a + 1, names + b + 1) < 0;
    });
  }
}

void FolderStack::release_outer() {
  // The start's descriptor stays: the walk comes back to it whatever happens below.
  if (depth_ - lowest_open_ <= kOpenFolders) return;
  Frame& outer = frames_[lowest_open_++];
  struct stat st {};
  if (::fstat(outer.fd, &st) == 0) {
    outer.dev = st.st_dev;
    outer.ino = st.st_ino;
  } else {
    outer.dev = 0;
    outer.ino = 0;  // never matched again: the rest of it counts as a gap
  }
  ::close(outer.fd);
  outer.fd = -1;
}

const FolderStack::Entry* FolderStack::next() {
  Frame& frame = frames_[depth_ - 1];
  if (frame.next >= frame.order.size()) return nullptr;
  const char* at = frame.names.data() + frame.order[frame.next++];
  path_.resize(frame.length);
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += at + 1;
  entry_ = Entry{at + 1, static_cast<unsigned char>(*at)};
  return &entry_;
}

void FolderStack::leave() {
  if (depth_ == 0) return;
  Frame& inner = frames_[depth_ - 1];
  if (depth_ >= 2 && frames_[depth_ - 2].fd < 0) {
    Frame& outer = frames_[depth_ - 2];
    const int up = ::openat(inner.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (up >= 0 && ::fstat(up, &st) == 0 && st.st_dev == outer.dev && st.st_ino == outer.ino &&
        outer.ino != 0) {
      outer.fd = up;
      lowest_open_ = depth_ - 2;
    } else {
      // The folder moved while the walk was below it: the rest of every folder let go is not searched,
      // and the walk goes on in the start.
      if (up >= 0) ::close(up);
      for (std::size_t i = depth_ - 2; i >= 1; --i) {
        if (frames_[i].next < frames_[i].order.size()) gaps_.add(std::string_view(path_).substr(0, frames_[i].length));
      }
      ::close(inner.fd);
      inner.fd = -1;
      depth_ = 1;
      lowest_open_ = 1;
      return;
    }
  }
  ::close(inner.fd);
  inner.fd = -1;
  if (inner.names.capacity() > kKeptNameBytes) {
    std::string().swap(inner.names);
    std::vector<std::uint32_t>().swap(inner.order);
  }
  --depth_;
  if (lowest_open_ > depth_) lowest_open_ = std::max<std::size_t>(depth_, 1);
}

}  // namespace tarvo::runtime::tools::file
