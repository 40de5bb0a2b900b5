#pragma once
// The cloud skill marketplace: one page of its catalogue (GET /v1/skill-packages), a package's download
// (POST /v1/skill-packages/<id>/download for the link, then the archive) and its installation into a
// skills folder. Every call asks its session keys (the turn's account's) for the key and sends it only as the bearer
// header; no error text, log line or diagnostic quotes it. Errors are single texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/tools/builtin/skill/skill_services.h"

namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::runtime::tools::builtin::skill {

// Letters, digits and "-._~" as they are; every other byte as %XX (upper-case hex).
std::string percent_encode_query_value(std::string_view text);

// The page from an answer body (status already checked): {"data":[...]} or {"data":{"items":[...]}} with
// their figures. Errors: the JSON reader's text, "No data in marketplace response", "Failed to parse
// marketplace items: " + the reader's text.
Result<MarketplaceSkillPage> read_marketplace_page(std::string_view body, std::int64_t page,
                                                   std::int64_t size);

async::Task<Result<MarketplaceSkillPage>> fetch_marketplace_skills(std::shared_ptr<llm::SessionKeySource> auth,
                                                                   std::uint32_t page, std::uint32_t size,
                                                                   std::optional<std::string> category,
                                                                   std::optional<std::string> search);

struct MarketplacePackage {
  std::string bytes;                  // the archive
  std::optional<nlohmann::json> meta;  // {"category","displayI18n"} as far as the link answer gave them
};

async::Task<Result<MarketplacePackage>> download_marketplace_package(std::shared_ptr<llm::SessionKeySource> auth,
                                                                     std::int64_t package_id);

// Success: "Installed '<plugin_id>'". On failure nothing is left under skills_dir/plugin_id that was not
// there before, and the temporary folder under work_dir is removed.
async::Task<Result<std::string>> install_marketplace_skill(std::string plugin_id,
                                                           std::filesystem::path skills_dir,
                                                           std::filesystem::path work_dir,
                                                           std::shared_ptr<llm::SessionKeySource> auth,
                                                           std::int64_t package_id);

// MarketplaceClient over the functions above.
class CloudMarketplaceClient final : public MarketplaceClient {
 public:
  explicit CloudMarketplaceClient(std::shared_ptr<llm::SessionKeySource> auth) : auth_(std::move(auth)) {}
  async::Task<Result<MarketplaceSkillPage>> fetch_skills(std::uint32_t page, std::uint32_t size,
                                                         std::optional<std::string> category,
                                                         std::optional<std::string> search) override;
  async::Task<Result<std::string>> install_skill(std::string plugin_id, std::filesystem::path skills_dir,
                                                 std::filesystem::path work_dir,
                                                 std::int64_t package_id) override;

 private:
  std::shared_ptr<llm::SessionKeySource> auth_;
};

}  // namespace tarvo::runtime::tools::builtin::skill
