#pragma once
// Skill folders on disk for the skill tests.
#include <filesystem>
#include <string>

#include "support/test_home.h"

namespace tarvo::plugin::skill::testing {

inline std::string skill_md(const std::string& name, const std::string& extra = {},
                            const std::string& body = "Body\n") {
  return "---\nname: " + name + "\ndescription: does " + name + "\n" + extra + "---\n" + body;
}

// folder/SKILL.md with a valid front matter named after the folder.
inline std::filesystem::path make_skill(const std::filesystem::path& folder, const std::string& extra = {}) {
  tarvo::testing::write_text_file(folder / "SKILL.md", skill_md(folder.filename().string(), extra));
  return folder;
}

}  // namespace tarvo::plugin::skill::testing
