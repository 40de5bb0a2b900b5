#pragma once
// What the user copied, read from the system clipboard: the files copied in the file manager, or a picture
// as 8-bit RGBA pixels. Here it is the X11 CLIPBOARD selection ("text/uri-list" and "image/png" targets,
// large transfers included); without a display there is nothing on the clipboard. Blocking, with a
// deadline of 2 seconds for every conversion.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::platform {

struct ClipboardFileList {
  enum class State {
    NotOffered,  // the clipboard offers no file list
    Listed,      // `uri_list` holds the offered "text/uri-list" as it came
    Unreadable,  // a list is offered but could not be read (the clipboard is held by its owner)
  };
  State state = State::NotOffered;
  std::string uri_list;
};

struct ClipboardPicture {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;  // as the source gives it; the reader checks its length
};

ClipboardFileList read_clipboard_file_list();
// The picture on the clipboard; an error when there is none or it cannot be read or decoded.
Result<ClipboardPicture> read_clipboard_picture();

}  // namespace tarvo::platform
