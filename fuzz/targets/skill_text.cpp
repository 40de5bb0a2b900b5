// The skill readers of outside text: SKILL.md front matter, the .zuvon-meta.json sidecar, skillsConfig.json,
// share links and argument strings. Each answers a value or an error for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/skill/enablement.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/loader.h"
#include "plugin/skill/substitution.h"
#include "server/skills/share_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sk = tarvo::plugin::skill;
  (void)sk::parse_skill_frontmatter(text);
  (void)sk::parse_zuvon_meta(text);
  (void)sk::parse_skill_enablement_state(text);
  (void)tarvo::server::skills::extract_skill_share_id(text);
  (void)sk::substitute_skill_body("$1 $ARGUMENTS[2] $name", {"/s", "id", std::string(text), {"name"}});
  return 0;
}
