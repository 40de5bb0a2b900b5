/*
 * Runs the install as one coroutine in which each step gates the next: install_package is reached
 * only after the cache read, the check, the version comparison and the signature verification have
 * all passed. Disk, hashing and unpacking work goes through run_blocking, while the manifest fetch
 * is awaited directly. The package is read once and kept in memory, so the bytes verified are the
 * very bytes unpacked, whatever happens to the cache file meanwhile. A failed step returns its
 * error text and no later stage is emitted.
 */
#include "updater/install.h"

#include <memory>
#include "common/async/run_blocking.h"
#include "common/async/task.h"

#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "updater/cache.h"
#include "updater/package_install.h"
#include "updater/signature.h"

namespace tarvo::updater {
namespace {

constexpr const char* kTarget = "app_lib::updater";
constexpr int kStages = 4;

// The caller keeps `stage` and `current` in step, from 1 to 4. The first three are sent before
// their work begins, the fourth after the install has succeeded.
void emit_install_stage(const EventEmitter& emit, const std::string& version, const char* stage,
                        int current) {
  nlohmann::ordered_json payload;
  payload["version"] = version;
  payload["stage"] = stage;
  payload["current"] = current;
  payload["total"] = kStages;
  emit("updater:install-progress", payload);
}

}  // namespace

InstallTarget program_install_target() {
  InstallTarget target{program_check_target(), std::string(configured_public_key()), {}};
  // A variable that is set but empty counts as unset. When the executable's path is unknown too,
  // the folder stays empty and the unpack step refuses it.
  if (auto set = platform::env_var("TARVO_UPDATER_INSTALL_DIR"); set && !set->empty()) {
    target.install_dir = *set;
  } else if (auto exe = platform::current_executable()) {
    target.install_dir = exe->parent_path();
  }
  return target;
}

async::Task<Result<nlohmann::ordered_json>> updater_install_cached(std::filesystem::path data_home,
                                                                   InstallTarget target, std::string version,
                                                                   UpdateChannel source, EventEmitter emit) {
  TLOG_INFO(kTarget, "[updater_install_cached] start, version={}, source={}", version,
            channel_log_name(source));
  emit_install_stage(emit, version, "preparing", 1);
  const auto cache_dir = updater_cache_dir(data_home);
  // The lambda holds its own copies of the folder and version, so it does not depend on this
  // coroutine's variables.
  auto read = [cache_dir, version] { return read_complete(cache_dir, version); };
  auto bytes = co_await async::run_blocking(std::move(read));
  if (!bytes) {
    TLOG_ERROR(kTarget, "[updater_install_cached] read_complete failed: {}", bytes.error().message());
    co_return fail(Error(bytes.error().message()));
  }
  // Shared with the blocking work below, which may outlive an aborted call.
  auto package = std::make_shared<const std::string>(std::move(*bytes));
  TLOG_INFO(kTarget, "[updater_install_cached] loaded {} bytes from cache", package->size());
  emit_install_stage(emit, version, "verifying", 2);
  TLOG_INFO(kTarget, "[updater_install_cached] calling updater.check()");
  // This check also supplies the signature text used below; an offer that has vanished since the
  // download stops the install.
  auto offer = co_await check_update_channel(target.check, source);
  if (!offer) {
    TLOG_ERROR(kTarget, "[updater_install_cached] check() failed: {}", offer.error().full_text());
    co_return fail(Error(offer.error().full_text()));
  }
  if (!*offer) {
    TLOG_WARN(kTarget, "[updater_install_cached] no update available from server");
    co_return fail(Error("No update available from server (it may have been withdrawn)"));
  }
  const AvailableUpdate& update = **offer;
  TLOG_INFO(kTarget, "[updater_install_cached] update.version={}", update.version);
  // The versions are compared as exact text. With 1.4.0 cached and 1.4.1 now offered, the
  // signature belongs to the other package, so the install ends here with both versions named.
  if (update.version != version)
    co_return fail(Error("Version mismatch: cached package is " + version + " but server now reports " +
                         update.version));
  if (target.public_key.empty()) co_return fail(Error("update signature key is not configured"));
  auto verify = [package, signature = update.signature, key = target.public_key] {
    return verify_package_signature(*package, signature, key);
  };
  auto verified = co_await async::run_blocking(std::move(verify));
  if (!verified) co_return fail(Error(verified.error().full_text()));
  emit_install_stage(emit, version, "installing", 3);
  TLOG_INFO(kTarget, "[updater_install_cached] calling update.install() with {} bytes", package->size());
  // The folder test comes first because an empty path would make staging_dir_for return the
  // relative ".staging", a folder in the current directory.
  auto unpack = [package, dir = target.install_dir]() -> Status {
    if (dir.empty()) return fail(Error("the program folder to update is unknown"));
    return install_package(*package, dir);
  };
  auto installed = co_await async::run_blocking(std::move(unpack));
  if (!installed) {
    TLOG_ERROR(kTarget, "[updater_install_cached] install() failed: {}", installed.error().full_text());
    co_return fail(Error(installed.error().full_text()));
  }
  emit_install_stage(emit, version, "finishing", 4);
  TLOG_INFO(kTarget, "[updater_install_cached] install() returned successfully");
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tarvo::updater
