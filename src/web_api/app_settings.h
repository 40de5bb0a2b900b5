#pragma once
// The account's settings record lives with the stored state (storage/app_settings.h); the web API's code
// keeps reaching it by this name.
#include "storage/app_settings.h"
