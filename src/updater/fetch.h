#pragma once
// The update check over the network: one manifest fetched per channel (GET with "Accept:
// application/json"), read by updater/check, and on the beta channel the stable and beta checks one
// after the other. Every call fetches afresh and keeps nothing.
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "updater/channel.h"
#include "updater/check.h"

namespace tarvo::updater {

// What a check compares against and where it asks.
struct CheckTarget {
  std::string base_url;  // the update service, without a trailing slash
  SemVer running;        // the running program's version
};

// The running program's target: TARVO_UPDATER_BASE_URL (else the build's) and the build's version.
CheckTarget program_check_target();

// One channel's manifest: nothing newer, an offer whose "source" is that channel, or an error text.
async::Task<ChannelAnswer> check_update_channel(CheckTarget target, UpdateChannel channel);

// The desktop command: an `AvailableUpdate` as JSON, or null.
async::Task<Result<nlohmann::ordered_json>> updater_check(CheckTarget target, UpdateChannel channel);

}  // namespace tarvo::updater
