#pragma once
// The account's settings record lives with the stored state (storage/app_settings.h); the web API's code
// keeps reaching it by these names.
#include "storage/app_settings.h"

namespace tarvo::web_api {

using storage::app_settings_from_map;
using storage::AppSettings;
using storage::cloud_gateway_mode_name;
using storage::CloudGatewayMode;
using storage::default_app_settings;
using storage::read_app_settings_map;
using storage::SettingsMap;

}  // namespace tarvo::web_api
