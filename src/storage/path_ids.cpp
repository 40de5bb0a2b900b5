/*
 * Decides whether a text may serve as a single path component; the two id types share that test
 * and differ in their error and in one extra refused character.
 */
#include "storage/path_ids.h"

#include <cerrno>

#include "common/path_text.h"
#include "storage/path_confinement.h"

namespace tarvo::storage {

bool is_plain_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (!check_path_text(text)) return false;
  return text.find_first_of("/\\") == std::string_view::npos;
}

Status ConversationIdRules::check(std::string_view text) {
  // "a:b" is thus a valid persona id but not a conversation id.
  if (is_plain_path_component(text) && text.find(':') == std::string_view::npos) return {};
  return fail(Error::os("invalid conversation id: " + debug_quoted(text), EINVAL));
}

Status PersonaIdRules::check(std::string_view text) {
  if (is_plain_path_component(text)) return {};
  return fail(Error("Invalid persona id: " + debug_quoted(text)));
}

}  // namespace tarvo::storage
