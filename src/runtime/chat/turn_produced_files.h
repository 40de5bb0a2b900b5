#pragma once
// The files a turn hands to its final assistant message: those its tools produced, plus those the final
// answer refers to, each file once.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat {

// "artifact-" + lower-case hex SHA-256 of the conversation id, one zero byte and the path text: the same
// file id for the same path in every turn of a conversation.
std::string final_answer_file_id(const std::string& conversation_id, const std::string& stored_path);

// The entry of a file found in the final answer; a missing file has size 0.
nlohmann::json final_answer_file_entry(const std::string& conversation_id, const std::filesystem::path& path);

// Appends an entry (and its id) for each path whose canonical form is not already listed; listed relative
// paths are resolved against the workspace root first.
void add_final_answer_files(const std::string& conversation_id, const std::filesystem::path& workspace_root,
                            const std::vector<std::filesystem::path>& paths, std::vector<nlohmann::json>& files,
                            std::vector<std::string>& file_ids);

}  // namespace tarvo::runtime::chat
