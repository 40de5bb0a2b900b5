/*
 * Binds the settings handlers to their paths on the given router: GET and PUT on /settings, POST
 * on /settings/profile-avatar. PUT receives its body as a plain JSON value, the avatar route as a
 * decoded ProfileAvatarRequest.
 */
#include "web_api/settings/settings_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/settings/profile_avatar.h"
#include "web_api/settings/settings_routes.h"

namespace tarvo::web_api {

void register_settings_routes(V1Router& table) {
  table.path("/settings",
             {api("GET", "get_settings", get_settings), api<BodyValue>("PUT", "put_settings", put_settings)});
  table.path("/settings/profile-avatar",
             {api_with<BodyOf<ProfileAvatarRequest>>(kTakesPaths, "POST", "post_settings_profile_avatar",
                                                     post_settings_profile_avatar)});
}

}  // namespace tarvo::web_api
