/*
 * Copies an image the user picked into that user's avatar folder and answers the new path. The
 * route resolves the signed-in user's folder first, then hands the copy to run_blocking. The copy
 * tests the cheap things first: the extension, then the file's kind and size; only then does it
 * read the bytes and write them under a fresh name.
 */
#include "web_api/settings/profile_avatar.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChooseImage = "请选择图片文件";
constexpr std::array<std::string_view, 6> kAccepted = {"png", "jpg", "gif", "bmp", "jpeg", "webp"};

std::string os_text(int code) { return platform::os_error(code).message(); }

}  // namespace

Result<std::string> save_profile_avatar(const fs::path& user_root, const std::string& source) {
  const fs::path path(source);
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot counts, so "me.old.PNG" gives "PNG". A name without a dot, or with its only dot
  // in front as in ".png", has no extension and is refused.
  if (dot == std::string::npos || dot == 0) return fail(std::string(kChooseImage));
  std::string extension = name.substr(dot + 1);
  if (extension.empty() || !unicode::is_valid_utf8(extension)) return fail(std::string(kChooseImage));
  // Only ASCII letters are lowered, whatever the locale. The lowered form also ends the stored
  // name: "Photo.JPG" is saved as "avatar-<uuid>.jpg".
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool accepted = false;
  for (auto e : kAccepted) accepted = accepted || e == extension;
  if (!accepted) return fail("仅支持 png、jpg、jpeg、webp、gif、bmp 图片");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("无法读取图片文件: " + os_text(errno));
  // stat follows symbolic links, so a link to a regular file passes while a folder or a device
  // does not.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kChooseImage));
  // Tested before the read, so an oversized file is not loaded into memory. Exactly 10,485,760
  // bytes still pass; one more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kProfileAvatarLimitBytes)
    return fail("头像图片不能超过 10 MB");
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail("无法读取图片文件: " + bytes.error().message());

  const fs::path folder = user_root / "profile" / "avatars";
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec) return fail(os_text(ec.value()));
  const fs::path target = folder / ("avatar-" + new_uuid_v4_text() + "." + extension);
  // Through the shared writer, so that what a kill leaves of a save is swept at the next start.
  if (auto saved = storage::write_atomic(target, *bytes); !saved)
    return fail("头像图片保存失败: " + saved.error().message());
  // The path goes into a JSON answer, whose strings must be valid UTF-8, while a POSIX path may
  // hold other bytes.
  return unicode::to_valid_utf8_lossy(target.string());
}

async::Task<net::ServerResponse> post_settings_profile_avatar(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<ProfileAvatarRequest>, 0> in) {
  // A missing API state or a missing user storage is answered just like a user who is not signed
  // in.
  auto storage = state->api ? core(*state->api).user_storage : nullptr;
  auto paths = storage ? storage->require_paths() : Result<storage::UserPaths>(fail(kNotSignedInText));
  if (!paths)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(unprocessable_error(paths.error().message())));
  // The folder of the user signed in now, even when the account changes while the file is copied.
  auto save = [root = paths->user_root, source = std::move(in.input.file_path)] {
    return save_profile_avatar(root, source);
  };
  auto saved = co_await async::run_blocking(std::move(save));
  co_return api_json_response(*state, request.headers,
                              saved ? ApiResult<nlohmann::json>(nlohmann::json(*saved))
                                    : tl::unexpected(unprocessable_error(saved.error().message())));
}

}  // namespace tarvo::web_api
