#pragma once
// The text that tells the model which skills the Skill tool can load.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::server::turn_host {

// What the listing reads of one enabled skill.
struct ListedSkill {
  std::string id;  // the canonical absolute identity of its folder
  std::string name;
  std::string description;
  std::optional<std::string> when_to_use;
  std::optional<std::string> display_label;
  std::map<std::string, std::optional<std::string>> localized_labels;  // by locale key
};

inline constexpr std::size_t kSkillsListingMaxBytes = 24000;

extern const char* const kSkillsListingHeader;
extern const char* const kSkillsListingFooter;

// Empty without skills; ids sorted by their bytes; id-only lines when the full text is over 24000 bytes.
std::string build_skills_listing_text(std::vector<ListedSkill> skills);

}  // namespace tarvo::server::turn_host
