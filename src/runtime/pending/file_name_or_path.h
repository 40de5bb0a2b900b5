#pragma once
// The file name of a path given as text, split by the rules of Windows paths on every platform, because
// queued attachments may name files of either kind.
#include <string>
#include <string_view>

namespace tarvo::runtime::pending {

// "C:\a\b.txt" and "C:/a/b.txt" give "b.txt"; "C:\a\" gives "a"; a bare name gives itself. When the last
// component is no plain name (a drive or UNC prefix, the root, ".", "..") or there is none, the text itself
// comes back unchanged.
std::string file_name_or_path(std::string_view path);

}  // namespace tarvo::runtime::pending
