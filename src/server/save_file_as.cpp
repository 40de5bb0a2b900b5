#include "server/save_file_as.h"

#include <filesystem>
#include <system_error>

#include "common/uuid.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "server/skills/shell_open.h"

namespace tarvo::server {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

Result<std::string> save_file_as(const std::string& source, const std::string& destination) {
  if (auto checked = skills::require_existing_file(source); !checked) return fail(checked.error());
  if (auto clean = skills::refuse_nul_in_path(destination); !clean) return fail(clean.error());
  const fs::path target(destination);
  if (!target.is_absolute()) return fail("保存目标必须是绝对路径：" + destination);
  std::error_code ec;
  const fs::file_status existing = fs::status(target, ec);
  if (fs::is_directory(existing)) return fail("保存目标是目录，不能覆盖：" + destination);
  // A FIFO, a device or a socket there is not a file to replace: the copy would take its name away.
  if (fs::exists(existing) && !fs::is_regular_file(existing))
    return fail("保存目标不是普通文件，不能覆盖：" + destination);
  const fs::path from = fs::canonical(source, ec);
  if (ec) return fail(error_text(ec));
  // Copying a file onto itself would truncate it first.
  std::error_code same_ec;
  const fs::path to = fs::weakly_canonical(target, same_ec);
  if (!same_ec && to == from) return destination;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error_text(ec));
  }
  // Through a sibling copy moved over the target, so a failed copy never leaves half a file behind.
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + "." + new_uuid_v4_text() + ".part");
  // Holes stay holes: a sparse file of gigabytes with little data is copied as that little data.
  if (auto copied = platform::copy_file_keeping_holes(from, partial); !copied) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail(copied.error().message());
  }
  if (auto moved = platform::replace_file(partial, target); !moved) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail(moved.error().message());
  }
  return destination;
}

}  // namespace tarvo::server
