#pragma once
// Ranking marketplace packages (or installed skills shown as packages) against a task text and a few
// capability hints: plain text matching with fixed weights, no state. Terms are the task's and the hints'
// words plus every CJK n-gram of 2 to 6 characters; fields are compared in a normalised form (lower case,
// word characters only).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/skill/loader.h"
#include "runtime/tools/builtin/skill/skill_services.h"

namespace tarvo::runtime::tools::builtin::skill {

inline constexpr std::int64_t kWholeNameScore = 80;
inline constexpr std::int64_t kPartialNameScore = 36;
inline constexpr std::int64_t kDescriptionScore = 14;
inline constexpr std::int64_t kCategoryScore = 12;
inline constexpr std::int64_t kHintNameScore = 18;
inline constexpr std::int64_t kHintDescriptionScore = 10;

struct RankedCandidate {
  MarketplaceSkillItem item;
  std::vector<std::string> reasons;  // "name_match", "description_match", "category_match",
                                     // "capability_match", each once, in the order first earned
  std::int64_t score = 0;
};

// Lower-cased, and only the word characters kept (letters and numbers of any script, "-", "_" and
// U+4E00..U+9FFF).
std::string normalize_rank_text(std::string_view text);

// The terms of one text: each maximal run of word characters, and in each run of two or more CJK
// characters every substring of 2 to min(6, n - i) characters starting at each i. Unsorted.
void append_query_terms(std::string_view text, std::vector<std::string>& terms);
// The task's and the hints' terms, sorted by bytes and without duplicates.
std::vector<std::string> query_terms(std::string_view task, const std::vector<std::string>& hints);

// An installed skill as an item: id 0, its id as identity, scope "local".
MarketplaceSkillItem local_skill_item(const plugin::skill::LoadedSkill& skill);

// The items that score at least 1, best first (score, featured, downloads, then identity by bytes; ties
// keep the items' order). `task` is trimmed; `hints` are trimmed and non-empty.
std::vector<RankedCandidate> rank_marketplace_candidates(const std::vector<MarketplaceSkillItem>& items,
                                                         std::string_view task,
                                                         const std::vector<std::string>& hints);

}  // namespace tarvo::runtime::tools::builtin::skill
