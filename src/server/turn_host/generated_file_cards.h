#pragma once
// The cards that show a turn's generated files under the final assistant message: each file's stored
// members, its absolute path and, when its delivery fell back to another format, the degradation notice.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::storage {
class FileManager;
}

namespace tarvo::server::turn_host {

struct ChatRuntime;

// Adds "isDegraded", "requestedFormat" and "degradationNotice" to `card` when the delivered file with the
// card's id was produced in another format than requested. `delivered` is the turn's list of delivered
// files (camelCase keys win over snake_case ones); anything else adds nothing.
void apply_delivery_degradation(nlohmann::json& card, const nlohmann::json& delivered);

// Where a generated file lies: a workspace file under its storage root, else the conversation's work folder,
// else the workspace root; any other file under the conversation's folder, else the workspace root. Every
// failed resolution falls back to the next, so some path always comes out.
std::filesystem::path generated_file_path(const nlohmann::json& entry,
                                          const std::filesystem::path& store_root,
                                          const std::string& conversation_id,
                                          const storage::FileManager& files);

// One card per entry, in order, keys sorted; never fails (an entry that is not an object gives null members).
std::vector<nlohmann::json> build_generated_file_cards(const ChatRuntime& state,
                                                       const std::string& conversation_id,
                                                       const std::vector<nlohmann::json>& entries,
                                                       const std::optional<nlohmann::json>& delivered);

}  // namespace tarvo::server::turn_host
