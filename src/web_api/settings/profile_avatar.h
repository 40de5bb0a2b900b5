#pragma once
// The profile picture: an image file of the user's machine copied into the signed-in user's own folder
// (profile/avatars), each upload as a new file; the route answers the copy's path.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json_record.h"
#include "common/result.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

inline constexpr std::uint64_t kProfileAvatarLimitBytes = 10'485'760;

struct ProfileAvatarRequest {
  std::string file_path;
  static auto json_record() {
    return tarvo::record("ProfileAvatarRequest", tarvo::field("filePath", &ProfileAvatarRequest::file_path));
  }
};

// Checks the name (png, jpg, jpeg, webp, gif, bmp in any letter case), that it is a regular file of at most
// 10 MiB, and stores its bytes as <user root>/profile/avatars/avatar-<uuid>.<extension>, written under a
// temporary name and renamed, so a reader never sees half a picture. Blocking. Errors are the user's texts.
Result<std::string> save_profile_avatar(const std::filesystem::path& user_root, const std::string& source);

InputRouteHandler<BodyOf<ProfileAvatarRequest>, 0> post_settings_profile_avatar;

}  // namespace tarvo::web_api
