#include "server/catalogs/workplace_directory/workplace_directory_answer.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"

namespace tarvo::server::catalogs::workplace_directory {

namespace {

namespace fs = std::filesystem;

struct CacheLook {
  bool fresh = false;
  std::optional<WorkplaceDirectoryResponse> catalog;
};

// The cache as the route sees it: its age by the file's modification time, and its catalog.
CacheLook look_at_cache(const fs::path& cache_dir, const std::string& lang,
                        std::chrono::system_clock::time_point now) {
  CacheLook look;
  auto modified = directory_cache_modified(workplace_directory_cache_file(cache_dir, lang));
  look.fresh = modified && is_directory_cache_fresh(*modified, now);
  look.catalog = read_cached_workplace_directory(cache_dir, lang);
  return look;
}

}  // namespace

std::string workplace_directory_language(const std::optional<std::string>& lang) {
  if (!lang) return "zh-CN";
  std::string trimmed(unicode::trim(*lang));
  return trimmed.empty() ? std::string("zh-CN") : trimmed;
}

async::Task<DirectoryLoad> answer_workplace_directory(WorkplaceDirectorySource source, std::string lang,
                                                      bool force_refresh, DirectoryClock now) {
  if (force_refresh) co_return co_await load_workplace_directory_catalog(std::move(source), std::move(lang), false);

  const fs::path cache_dir = workplace_directory_cache_dir(source.data_home);
  const auto at = now ? now() : std::chrono::system_clock::now();
  auto look_up = [cache_dir, lang, at] { return look_at_cache(cache_dir, lang, at); };
  auto look = co_await async::run_blocking(std::move(look_up));
  if (look && look->catalog) {
    if (look->fresh) co_return std::move(*look->catalog);
    if (refreshing_directory_languages().insert(lang)) {
      auto executor = co_await boost::asio::this_coro::executor;
      auto refresh = [source, lang]() -> async::Task<void> {
        co_await refresh_workplace_directory_task(source, lang);
      };
      async::spawn(executor, std::move(refresh));
    }
    co_return std::move(*look->catalog);
  }
  co_return co_await load_workplace_directory_catalog(std::move(source), std::move(lang), true);
}

}  // namespace tarvo::server::catalogs::workplace_directory
