#pragma once
// libjpeg's fatal errors for our readers and writers: error_exit must not return, so it keeps the message
// and jumps back to the setjmp of the call. Only plain C objects may live in the frames it jumps over.
#include <csetjmp>

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE

namespace tarvo::runtime::chat {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

inline void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace tarvo::runtime::chat
