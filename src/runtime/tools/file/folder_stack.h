#pragma once
// The folders of a depth-first walk, held without recursion: one frame per level holds that folder's
// listing (read whole when the walk enters it) and where the walk stands in it, and the path is one text
// that grows and shrinks with the walk. Only the innermost kOpenFolders levels (and the start) keep their
// descriptor open; a level further up is closed as the walk descends and opened again through ".." of the
// level below when the walk comes back to it, checked to be the same folder. So a chain of any depth costs
// a few descriptors and, per level, its frame; a walk's cost grows with the number of entries, not with the
// square of the depth. A folder that cannot be opened or listed is counted as a gap, so that the answer can
// say which part of the tree was not searched.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <deque>
#include <string_view>
#include <vector>

namespace tarvo::runtime::tools::file {

// The folders a walk could not search (opened, listed or come back to), the first few by path.
struct WalkGaps {
  static constexpr std::size_t kNamesKept = 5;
  std::uint64_t folders = 0;
  std::vector<std::string> first;  // full paths, in walk order
  void add(std::string_view path);
};

// The line an answer carries when folders were not searched, in the words of the files Grep leaves out:
// "2 folders not searched (could not be opened): a/b, c"; empty when none. `shown`: the first few display
// paths.
std::string unsearched_folders_line(std::uint64_t folders, const std::vector<std::string>& shown);

class FolderStack {
 public:
  static constexpr std::size_t kOpenFolders = 48;

  struct Entry {
    const char* name;
    unsigned char type;  // a DT_* value as the listing gives it
  };

  // `start`: the start folder's path as the entries' paths should begin; `sorted`: each folder's entries
  // in byte order of their names, else in the order the listing gives them.
  FolderStack(std::string start, bool sorted, WalkGaps& gaps);
  ~FolderStack();
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;

  // Enters the folder open at `fd` (taking it) whose path is path(): lists it whole. A listing that fails
  // midway keeps what was read and counts the folder as a gap. False when `fd` is not open (the gap is
  // counted unless `open_errno` says the folder is gone or is no folder now).
  bool enter(int fd, int open_errno);
  // The next entry of the innermost folder, with path() set to its path; null when that folder is done.
  const Entry* next();
  // Leaves the innermost folder, opening the one around it again when its descriptor was let go.
  void leave();
  bool empty() const { return depth_ == 0; }
  std::size_t depth() const { return depth_; }
  // The innermost folder's descriptor: valid until the next enter() or leave().
  int fd() const { return depth_ == 0 ? -1 : frames_[depth_ - 1].fd; }
  // The innermost folder's listing names ".gitignore" or ".ignore".
  bool holds_gitignore() const { return frames_[depth_ - 1].gitignore; }
  bool holds_ignore() const { return frames_[depth_ - 1].ignore; }
  // The path of the entry next() gave, or of the innermost folder before its first entry.
  const std::string& path() const { return path_; }

 private:
  struct Frame {
    std::string names;                 // per entry: its type byte, its name and a zero
    std::vector<std::uint32_t> order;  // where each entry starts in `names`, in walk order
    std::size_t next = 0;
    std::size_t length = 0;  // of path_ for this folder
    int fd = -1;
    dev_t dev = 0;  // recorded when the descriptor is let go, to know the folder again
    ino_t ino = 0;
    bool gitignore = false;
    bool ignore = false;
  };
  void list(Frame& frame);
  void release_outer();

  std::string path_;
  bool sorted_;
  WalkGaps& gaps_;
  // Frames are kept past their level's end so that their storage serves the next folder at that depth; a
  // deque, so that an entry's name stays where it is while the walk enters the folder below.
  std::deque<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t lowest_open_ = 1;  // frames [lowest_open_, depth_) and frame 0 hold their descriptors
  std::vector<char> buffer_;     // one listing batch
  Entry entry_{};
};

}  // namespace tarvo::runtime::tools::file
