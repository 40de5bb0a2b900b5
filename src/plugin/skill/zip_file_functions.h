#pragma once
// minizip's table of file functions for a type that gives them as static members with minizip's own
// signatures: open, read, write, tell, seek, close and test_error.
#include <unzip.h>

#include <cstdint>
#include <optional>

namespace tarvo::plugin::skill {

// Where a seek of `origin` counts from, for a file at `pos` of `size` bytes; none for an unknown origin.
inline std::optional<std::uint64_t> zlib_seek_base(int origin, std::uint64_t pos, std::uint64_t size) {
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) return pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) return size;
  if (origin == ZLIB_FILEFUNC_SEEK_SET) return 0;
  return std::nullopt;
}

template <class Io>
zlib_filefunc64_def zlib_file_functions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &Io::open;
  functions.zread_file = &Io::read;
  functions.zwrite_file = &Io::write;
  functions.ztell64_file = &Io::tell;
  functions.zseek64_file = &Io::seek;
  functions.zclose_file = &Io::close;
  functions.zerror_file = &Io::test_error;
  return functions;
}

}  // namespace tarvo::plugin::skill
