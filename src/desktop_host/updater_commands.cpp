/*
 * Turns a command name and its JSON arguments into a call of the updater and hands back JSON or an
 * error as a task. The cache check, read and clear go through run_blocking, while the check,
 * download and install coroutines are awaited directly. Download and install also receive an
 * emitter that forwards their events to the shell. Callers ask is_updater_task_command first,
 * since a name that matches no branch reaches the install code at the end.
 */
#include "desktop_host/updater_commands.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "updater/cache.h"
#include "updater/download.h"
#include "updater/fetch.h"
#include "updater/install.h"

namespace tarvo::desktop_host {
namespace {

using Json = nlohmann::ordered_json;

// A missing key and an explicit null both mean no etag; a value of another type than string makes
// get throw.
std::optional<std::string> optional_etag(const nlohmann::json& args) {
  auto it = args.find("etag");
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// The closure keeps the bare pointer, so the shell must outlive the last event sent through it.
updater::EventEmitter emitter_of(platform::desktop::DesktopShell* app) {
  return [app](const std::string& event, const Json& payload) {
    if (app) (void)app->emit(event, payload);  // a failed emission is ignored
  };
}

}  // namespace

bool is_updater_task_command(const std::string& name) {
  return name == "updater_check" || name == "updater_check_cache" || name == "updater_download" ||
         name == "updater_read_cached_bytes" || name == "updater_clear_cache" ||
         name == "updater_install_cached";
}

// The parameters are taken by value because the coroutine frame must own them across suspension;
// references could dangle once the caller's full expression ends.
async::Task<Result<Json>> run_updater_command(std::string name, nlohmann::json args,
                                              std::filesystem::path data_home,
                                              platform::desktop::DesktopShell* app) {
  const auto cache_dir = updater::updater_cache_dir(data_home);
  if (name == "updater_check") {
    // The dereference has no test of its own: the channel text must already be known to parse.
    const auto channel = *updater::parse_update_channel(args.at("channel").get<std::string>());
    auto target = updater::program_check_target();
    co_return co_await updater::updater_check(std::move(target), channel);
  }
  if (name == "updater_check_cache") {
    // The closure owns copies of all its inputs, and the arguments are extracted here, before the
    // work is handed over.
    auto check = [cache_dir, version = args.at("version").get<std::string>(),
                  size = args.at("expectedSize").get<std::uint64_t>(),
                  url = args.at("url").get<std::string>(), etag = optional_etag(args)] {
      return updater::serialize_cache_check(
          updater::updater_check_cache(cache_dir, version, size, url, etag));
    };
    co_return co_await async::run_blocking(std::move(check));
  }
  if (name == "updater_download") {
    updater::DownloadArgs download{args.at("url").get<std::string>(), args.at("version").get<std::string>(),
                                   args.at("expectedSize").get<std::uint64_t>(),
                                   optional_etag(args).value_or("")};
    auto emit = emitter_of(app);
    auto sleep = updater::real_sleeper();
    co_return co_await updater::updater_download(data_home, std::move(download), std::move(emit),
                                                 std::move(sleep));
  }
  if (name == "updater_read_cached_bytes") {
    auto read = [cache_dir, version = args.at("version").get<std::string>()]() -> Result<Json> {
      auto bytes = updater::read_complete(cache_dir, version);
      if (!bytes) return fail(Error(bytes.error().message()));  // the outermost text only
      return Json(updater::bytes_as_json(*bytes));
    };
    co_return co_await async::run_blocking(std::move(read));
  }
  if (name == "updater_clear_cache") {
    auto clear = [cache_dir]() -> Result<Json> {
      auto removed = updater::remove_updater_cache_dir(cache_dir);
      if (!removed) return fail(Error(removed.error().message()));
      return Json(nullptr);
    };
    co_return co_await async::run_blocking(std::move(clear));
  }
  // With the other five names handled above, what remains is updater_install_cached.
  const auto source = *updater::parse_update_channel(args.at("source").get<std::string>());
  auto target = updater::program_install_target();
  auto version = args.at("version").get<std::string>();
  auto emit = emitter_of(app);
  co_return co_await updater::updater_install_cached(data_home, std::move(target), std::move(version), source,
                                                     std::move(emit));
}

}  // namespace tarvo::desktop_host
