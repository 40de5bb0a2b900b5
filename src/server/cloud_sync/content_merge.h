#pragma once
// Three-way merge of an item changed on both sides against its base copy: JSON documents member by member
// (participants by their identity), texts line by line; anything that cannot be combined is a conflict.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::server::cloud_sync {

// The merge limit of the category's kind (16 MiB for memories and skills, 64 MiB for conversations, 4 MiB
// for the rest); 4 MiB for a category no kind names.
std::uint64_t merge_limit(std::string_view category);
// The file's bytes when it can be read and is not longer than the limit.
std::optional<std::string> read_file_within_limit(const std::filesystem::path& path, std::uint64_t limit);

struct MergeResult {
  enum class Kind { Value, Absent, Conflict };
  Kind kind = Kind::Conflict;
  nlohmann::json value;

  static MergeResult of(nlohmann::json v) { return {Kind::Value, std::move(v)}; }
  static MergeResult absent() { return {Kind::Absent, nullptr}; }
  static MergeResult conflict() { return {Kind::Conflict, nullptr}; }
};

// Same kind and content; an integer never equals a floating-point number, NaN equals nothing.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

MergeResult merge3_json(const nlohmann::json* base, const nlohmann::json* local, const nlohmann::json* remote,
                        std::optional<std::string_view> member = std::nullopt);
std::optional<std::string> participant_identity(const nlohmann::json& element);
std::optional<std::map<std::string, const nlohmann::json*>> participants_by_identity(
    const nlohmann::json& list);
MergeResult merge_participants(const nlohmann::json& base, const nlohmann::json& local,
                               const nlohmann::json& remote);
std::set<std::string> union_object_keys(const nlohmann::json* a, const nlohmann::json* b,
                                        const nlohmann::json* c);

// Texts whose lines (each keeping its line feed) changed in places that do not overlap.
std::optional<std::string> merge_text_lines(std::string_view base, std::string_view local,
                                            std::string_view remote);

// The combined content: the trivial cases, else the JSON merge (compact, keys in byte order) when all three
// are JSON, else the line merge; none when they cannot be combined.
std::optional<std::string> merge_item_content(std::string_view base, std::string_view local,
                                              std::string_view remote);

}  // namespace tarvo::server::cloud_sync
