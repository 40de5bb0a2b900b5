/*
 * Fills the placeholders of a skill body from the call's arguments, folder and session id. The
 * argument string is split into words once, then each placeholder is replaced across the text in a
 * fixed order, with longer forms ahead of their prefixes.
 */
#include "plugin/skill/substitution.h"

#include "common/unicode.h"
#include "plugin/skill/shell_words.h"

namespace tarvo::plugin::skill {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  // A match always moves `start` past zero, so zero here means no match and the text stays as it
  // was.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::vector<std::string> split_skill_arguments(const std::string& arguments) {
  auto words = split_shell_words(arguments);
  if (words) return std::move(*words);
  return split_white_space(arguments);
}

std::string substitute_skill_body(const std::string& body, const SkillSubstitutionContext& context) {
  const std::vector<std::string> positional = split_skill_arguments(context.arguments);
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < positional.size() ? std::string_view(positional[i]) : std::string_view();
  };
  std::string text = body;
  replace_all(text, "${TARVO_SKILL_DIR}", unicode::to_valid_utf8_lossy(context.skill_dir.string()));
  replace_all(text, "${TARVO_SESSION_ID}", context.session_id);
  for (std::size_t i = 0; i <= 8; ++i) replace_all(text, "$ARGUMENTS[" + std::to_string(i) + "]", arg(i));
  // Must follow the indexed forms: run first, it would turn `$ARGUMENTS[0]` into the whole
  // argument string followed by `[0]`.
  replace_all(text, "$ARGUMENTS", context.arguments);
  for (std::size_t n = 1; n <= 9; ++n) replace_all(text, "$" + std::to_string(n), arg(n - 1));
  for (std::size_t j = 0; j < context.argument_names.size(); ++j)
    if (j < positional.size()) replace_all(text, "$" + context.argument_names[j], positional[j]);
  // Tests the original body, because the placeholders in `text` are already replaced.
  // `$ARGUMENTS[0]` also counts as a mention.
  if (!unicode::trim(context.arguments).empty() && body.find("$ARGUMENTS") == std::string::npos)
    text += "\n\nARGUMENTS: " + context.arguments;
  return text;
}

}  // namespace tarvo::plugin::skill
