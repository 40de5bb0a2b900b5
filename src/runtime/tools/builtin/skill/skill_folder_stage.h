#pragma once
// The skill folder replacement the marketplace install uses; it lives with the skills' core.
#include "plugin/skill/skill_stage.h"

namespace tarvo::runtime::tools::builtin::skill {

using plugin::skill::copy_skill_tree;
using plugin::skill::reject_symlinks;
using plugin::skill::stage_skill_directory;

}  // namespace tarvo::runtime::tools::builtin::skill
