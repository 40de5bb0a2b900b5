/*
 * Shortens pictures and tool results in a message list and keeps the form chosen for each tool
 * result steady from one call to the next. Each reduction is a detail function that reads `in` and
 * copies it to `out` at the first change, plus a public wrapper that returns a whole list. The
 * tool-result stages pass over notices and persisted references, and take a new text only when
 * shrinks_in_json finds it shorter. record_tool_result_decisions then stores the result per call
 * id in PreprocessState, and apply_tool_result_decisions writes stored replacements back.
 */
#include "runtime/chat/preprocess_stages.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/json.h"
#include "common/unicode.h"

namespace tarvo::runtime::chat {

using nlohmann::json;

namespace {

// The closing space is part of the marker, so a longer tag name that merely starts the same way
// does not match.
constexpr std::string_view kPersistedPrefix = "<persisted-tool-result ";

// The pointer leads into `object` and holds only while that value is neither changed nor
// destroyed; a missing key and a non-string value both give null.
const std::string* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A value of another type counts as false: the text "true" under the key does not set the flag.
bool bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The message's own name wins; the map built from the assistant's calls helps only when the
// message carries none.
std::optional<std::string> tool_name_of(const json& message,
                                        const std::unordered_map<std::string, std::string>& names) {
  if (const auto* name = string_member(message, "name")) return *name;
  if (auto id = tool_call_id_of(message)) {
    auto it = names.find(*id);
    if (it != names.end()) return it->second;
  }
  return std::nullopt;
}

// A result whose tool name is unknown is in no set, so it is treated as not exempt.
bool in_set(const std::set<std::string>& set, const std::optional<std::string>& value) {
  return value && set.contains(*value);
}

// Copies the list on the first write only, so a stage that changes nothing costs no copy. A filled
// `out` is not refreshed from `in`; on entry to a stage it must be empty or hold the same messages
// at the same indexes.
Messages& ensure_copy(const Messages& in, std::optional<Messages>& out) {
  if (!out) out = in;
  return *out;
}

// Compares against max - b because a + b itself could wrap round and make a huge round look small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// In this and the two forms below, the bracketed first line and the closing line are what
// tool_result_trim_notice recognises, so a change of wording must be made there too. `head` must
// already end on a character boundary, and `original` is the uncut byte length.
std::string microcompact_form(std::string_view head, std::size_t original) {
  return "[microcompacted]\n" + std::string(head) + "\n[tool result compacted: original size " +
         std::to_string(original) + " chars]";
}

std::string collapse_form(std::string_view head, std::string_view kind, std::size_t original) {
  return "[collapsed]\n" + std::string(head) + "\n[" + std::string(kind) + " tool result hidden: original size " +
         std::to_string(original) + " chars]";
}

std::string budget_form(std::string_view head, std::size_t original) {
  return "[budget-trimmed]\n" + std::string(head) + "\n[trimmed " + std::to_string(original) +
         " chars to stay within the tool-result budget]";
}

// Accepts several shapes of picture part: a known type, an `image_url` key, a `source` with an
// image media type, or a text part holding a data URL. `mediaType` is read only when `media_type`
// is absent.
bool image_part(const json& part) {
  if (!part.is_object()) return false;
  if (const auto* type = string_member(part, "type"))
    if (*type == "input_image" || *type == "image_url" || *type == "image") return true;
  if (part.contains("image_url")) return true;
  auto source = part.find("source");
  if (source != part.end() && source->is_object()) {
    auto media = source->find("media_type");
    if (media == source->end()) media = source->find("mediaType");
    if (media != source->end() && media->is_string()) {
      const auto& text = media->get_ref<const std::string&>();
      if (text.size() >= 6 && text.starts_with("image/")) return true;
    }
  }
  if (const auto* text = string_member(part, "text"))
    if (is_image_data_url(*text)) return true;
  return false;
}

}  // namespace

bool is_tool_message(const json& message) {
  if (!message.is_object()) return false;
  const auto* role = string_member(message, "role");
  return role != nullptr && *role == "tool";
}

// Only the opening of the text is tested, after leading white space and without regard to ASCII
// case, so " DATA:image/png;base64,..." matches while a sentence that mentions such a URL further
// on does not.
bool is_image_data_url(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string_view rest = unicode::trim_start(*text);
  if (rest.size() < 11) return false;
  static constexpr std::string_view kPrefix = "data:image/";
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
  // behaviour.
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(rest[i])) != kPrefix[i]) return false;
  return true;
}

bool is_persisted_reference(std::string_view text) {
  const std::string_view rest = unicode::trim_start(text);
  return rest.size() >= kPersistedPrefix.size() && rest.starts_with(kPersistedPrefix);
}

// Catches both a plain `fileId:` label and a quoted JSON key. Collapse and the budget trim leave
// such results whole, since the id could lie beyond the head they keep.
bool has_file_reference(std::string_view text) {
  return text.find("fileId:") != std::string_view::npos || text.find("\"fileId\"") != std::string_view::npos;
}

// Escapes count, because sizes are measured on JSON text. Replacing the 8 bytes "abcdefgh" with
// four letters parted by three line feeds gives 7 raw bytes, but the literals are 10 and 12 bytes
// long, so the result is none.
std::optional<std::size_t> shrinks_in_json(std::string_view old_text, std::string_view new_text) {
  if (new_text.size() >= old_text.size()) return std::nullopt;
  const std::size_t old_len = json_quote(old_text).size();
  const std::size_t new_len = json_quote(new_text).size();
  if (new_len >= old_len) return std::nullopt;
  return old_len - new_len;
}

// When a call id occurs more than once, the last name seen wins.
std::unordered_map<std::string, std::string> tool_call_names_by_id(const Messages& messages) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const auto* role = string_member(m, "role");
    if (role == nullptr || *role != "assistant") continue;
    auto calls = m.find("toolCalls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      const auto* id = string_member(call, "id");
      const auto* name = string_member(call, "name");
      if (id != nullptr && name != nullptr) out[*id] = *name;
    }
  }
  return out;
}

// ---- image placeholders ----

bool detail::replace_images_into(const Messages& in, std::optional<Messages>& out) {
  bool replaced = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const json& m = in[i];
    if (!m.is_object()) continue;
    const auto* role = string_member(m, "role");
    if (role == nullptr || *role != "user") continue;
    auto content = m.find("content");
    if (content == m.end()) continue;
    if (content->is_string()) {
      if (is_image_data_url(content->get<std::string>())) {
        ensure_copy(in, out)[i]["content"] = "[image]";
        replaced = true;
      }
    } else if (content->is_array()) {
      for (std::size_t p = 0; p < content->size(); ++p) {
        if (!image_part((*content)[p])) continue;
        // The part is replaced one for one, not removed, so index `p` means the same part in `in`
        // and in the copy.
        ensure_copy(in, out)[i]["content"][p] = json{{"type", "text"}, {"text", "[image]"}};
        replaced = true;
      }
    }
  }
  return replaced;
}

ImageResult replace_images_with_placeholders(const Messages& messages) {
  std::optional<Messages> out;
  const bool replaced = detail::replace_images_into(messages, out);
  return {out ? std::move(*out) : messages, replaced};
}

// ---- Microcompact ----

std::uint64_t detail::microcompact_into(const Messages& in, std::optional<Messages>& out,
                                        const MicrocompactSettings& settings,
                                        const IdSet& frozen_ids,
                                        std::optional<std::uint64_t> total_chars, const ToolNames& names) {
  // The caller's figure saves serialising the whole history again; it must be the size of this
  // same `in`.
  const std::uint64_t total = total_chars ? *total_chars : json_chars(in);
  if (total < settings.min_total_chars) return 0;
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (is_tool_message(in[i])) tools.push_back(i);
  if (tools.size() <= settings.keep_recent) return 0;
  // Drops the newest results from the work list: with five tool results and keep_recent 2, the
  // first three remain. The check above keeps the subtraction from wrapping.
  tools.resize(tools.size() - settings.keep_recent);

  std::uint64_t saved = 0;
  for (std::size_t index : tools) {
    const json& m = in[index];
    auto id_it = m.find("toolCallId");
    if (id_it == m.end()) id_it = m.find("tool_call_id");
    if (id_it == m.end() || !id_it->is_string()) continue;
    if (frozen_ids.contains(id_it->get_ref<const std::string&>())) continue;
    if (in_set(settings.exempt_tool_names, tool_name_of(m, names))) continue;
    const auto* content = string_member(m, "content");
    if (content == nullptr || is_persisted_reference(*content) || tool_result_trim_notice(*content)) continue;

    const std::size_t length = content->size();
    // The form with an empty head gives the fixed cost of the notice, from which the largest head
    // that still leaves the raw text one byte shorter follows. For 100 bytes the cost is 66, so
    // the head starts at 100 - 66 - 1 = 33.
    const std::size_t empty_form = microcompact_form("", length).size();
    std::size_t head = length > empty_form ? std::min<std::size_t>(200, length - empty_form - 1) : 0;
    head = floor_char_boundary(*content, head);
    std::optional<std::string> chosen;
    std::size_t gain = 0;
    // Steps the head down until the JSON literal shrinks too. With 100 plain ASCII bytes, the
    // notice's two line feeds cost two extra bytes as escapes, so heads of 33 and 32 fail and 31
    // succeeds with a gain of 1. Each step lowers `head` by at least one, so the loop ends.
    for (;;) {
      std::string form = microcompact_form(std::string_view(*content).substr(0, head), length);
      if (auto s = shrinks_in_json(*content, form)) {
        chosen = std::move(form);
        gain = *s;
        break;
      }
      if (head == 0) break;
      head = floor_char_boundary(*content, head - 1);
    }
    // For texts too short for the full notice the bare 16-byte marker is tried; 40 plain bytes
    // become 16, a gain of 24. If that does not shrink either, the result stays as it is.
    if (!chosen) {
      if (auto s = shrinks_in_json(*content, "[microcompacted]")) {
        chosen = "[microcompacted]";
        gain = *s;
      }
    }
    if (!chosen) continue;
    ensure_copy(in, out)[index]["content"] = std::move(*chosen);
    saved += gain;
  }
  return saved / 4;
}

StageResult microcompact_tool_results(const Messages& messages, const MicrocompactSettings& settings,
                                      const IdSet& frozen_ids) {
  std::optional<Messages> out;
  const auto figure =
      detail::microcompact_into(messages, out, settings, frozen_ids, std::nullopt, tool_call_names_by_id(messages));
  return {out ? std::move(*out) : messages, figure, figure != 0};
}

// ---- Collapse ----

std::uint64_t detail::collapse_into(const Messages& in, std::optional<Messages>& out,
                                    const CollapseSettings& settings, const IdSet& frozen_ids,
                                    const ToolNames& names) {
  // The exemptions come from the tool catalog, as CollapseSettings has no such set.
  const auto exempt = tool_result_projection_defaults().exempt_tool_names;
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (is_tool_message(in[i])) tools.push_back(i);
  // With no more tool results than keep_recent this is 0, and the loop then skips them all.
  const std::size_t recent_from = tools.size() > settings.keep_recent ? tools.size() - settings.keep_recent : 0;

  std::unordered_set<std::string> seen;
  std::uint64_t count = 0;
  for (std::size_t n = 0; n < tools.size(); ++n) {
    const json& m = in[tools[n]];
    static const std::string kEmpty;
    const auto* content_ptr = string_member(m, "content");
    const std::string& content = content_ptr ? *content_ptr : kEmpty;
    // The tests have no side effects: the cheap ones first, the scans of the text last.
    if (n >= recent_from) continue;
    const auto call_id = tool_call_id_of(m);
    if (!call_id || frozen_ids.contains(*call_id) || bool_member(m, "isError") || has_file_reference(content) ||
        is_persisted_reference(content) || tool_result_trim_notice(content) || in_set(exempt, tool_name_of(m, names)))
      continue;
    // Only results that passed the tests above enter `seen`, so a text is never called a duplicate
    // of an exempt, failed or recent one. The first copy is judged by length alone: at a threshold
    // of 8000, 8000 bytes stay and 8001 are folded.
    const bool duplicate = !seen.insert(content).second;
    if (!duplicate && content.size() <= settings.long_threshold) continue;
    const std::size_t head = floor_char_boundary(content, settings.head_bytes);
    std::string form =
        collapse_form(std::string_view(content).substr(0, head), duplicate ? "duplicate" : "long", content.size());
    // Keeps short repeats whole. With a 200-byte head, a repeated plain text of 500 bytes becomes
    // 268, while one of 150 bytes would grow and is left alone.
    if (!shrinks_in_json(content, form)) continue;
    ensure_copy(in, out)[tools[n]]["content"] = std::move(form);
    ++count;
  }
  return count;
}

StageResult collapse_tool_results(const Messages& messages, const CollapseSettings& settings,
                                  const IdSet& frozen_ids) {
  std::optional<Messages> out;
  const auto figure = detail::collapse_into(messages, out, settings, frozen_ids, tool_call_names_by_id(messages));
  return {out ? std::move(*out) : messages, figure, figure != 0};
}

// ---- projection decisions ----

bool apply_tool_result_decisions(const PreprocessState& state, Messages& messages) {
  if (state.projection_decisions.empty()) return false;
  bool changed = false;
  for (auto& m : messages) {
    if (!is_tool_message(m)) continue;
    auto id = tool_call_id_of(m);
    if (!id) continue;
    auto it = state.projection_decisions.find(*id);
    if (it == state.projection_decisions.end()) continue;
    const auto* replaced = std::get_if<ProjectionReplaced>(&it->second);
    if (replaced == nullptr) continue;
    auto content = m.find("content");
    if (content != m.end() && content->is_string() && content->get_ref<const std::string&>() == replaced->text)
      continue;
    m["content"] = replaced->text;
    changed = true;
  }
  return changed;
}

// Ids decided as sent whole; those with a stored replacement are left out, unlike in
// decided_tool_result_ids, which returns both kinds.
IdSet kept_tool_result_ids(const PreprocessState& state) {
  IdSet out;
  for (const auto& [id, decision] : state.projection_decisions)
    if (std::holds_alternative<ProjectionFull>(decision)) out.insert(id);
  return out;
}

IdSet decided_tool_result_ids(const PreprocessState& state) {
  IdSet out;
  out.reserve(state.projection_decisions.size());
  for (const auto& [id, decision] : state.projection_decisions) out.insert(id);
  return out;
}

namespace {

// `msgId` is read only when `id` is absent. An empty or non-text id gives none, and such an
// assistant message always opens a new round.
std::optional<std::string> assistant_id(const json& m) {
  auto it = m.find("id");
  if (it == m.end()) it = m.find("msgId");
  if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

struct BudgetItem {
  std::size_t index = 0;
  std::size_t length = 0;
  bool candidate = false;
};

}  // namespace

std::uint64_t detail::trim_to_budget_into(const Messages& in, std::optional<Messages>& out,
                                          const ToolResultBudgetSettings& settings,
                                          const IdSet& full_ids, const ToolNames& names) {
  // Rounds: the tool messages after one assistant message; a repeated assistant id starts no round.
  std::vector<std::vector<std::size_t>> rounds(1);
  IdSet seen_assistants;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const json& m = in[i];
    if (!m.is_object()) continue;
    const auto* role = string_member(m, "role");
    if (role == nullptr) continue;
    if (*role == "assistant") {
      auto id = assistant_id(m);
      // Results after a repeated id join the latest round, whichever assistant message opened it.
      // User messages do not close a round.
      if (id && !seen_assistants.insert(*id).second) continue;
      rounds.emplace_back();
    } else if (*role == "tool") {
      rounds.back().push_back(i);
    }
  }

  static const std::string kEmpty;
  std::uint64_t saved = 0;
  for (const auto& round : rounds) {
    // The round's size first: its candidates matter only when it is over the budget.
    std::uint64_t total = 0;
    std::vector<std::size_t> counted;
    for (std::size_t index : round) {
      const json& m = in[index];
      const auto* content_ptr = string_member(m, "content");
      const std::string& content = content_ptr ? *content_ptr : kEmpty;
      // These results are left out of the total altogether. Those rejected as candidates further
      // down still count towards it, so a round can stay over budget once its candidates run out.
      if (tool_result_trim_notice(content) || is_persisted_reference(content) ||
          in_set(settings.exempt_tool_names, tool_name_of(m, names)))
        continue;
      total = saturating_add(total, content.size());
      counted.push_back(index);
    }
    if (total <= settings.per_round_budget) continue;
    std::vector<BudgetItem> candidates;
    for (std::size_t index : counted) {
      const json& m = in[index];
      const auto* content_ptr = string_member(m, "content");
      const std::string& content = content_ptr ? *content_ptr : kEmpty;
      const auto call_id = tool_call_id_of(m);
      if (!call_id || full_ids.contains(*call_id) || bool_member(m, "isError") || has_file_reference(content))
        continue;
      candidates.push_back({index, content.size(), true});
    }
    // Longest first, so that few results need cutting; the stable sort settles equal lengths in
    // message order, which keeps the choice the same for the same input.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const BudgetItem& a, const BudgetItem& b) { return a.length > b.length; });
    for (const auto& item : candidates) {
      if (total <= settings.per_round_budget) break;
      const auto* content_ptr = string_member(in[item.index], "content");
      const std::string& content = content_ptr ? *content_ptr : kEmpty;
      const std::size_t head = floor_char_boundary(content, settings.head_bytes);
      std::string form = budget_form(std::string_view(content).substr(0, head), content.size());
      auto gain = shrinks_in_json(content, form);
      if (!gain) continue;
      ensure_copy(in, out)[item.index]["content"] = std::move(form);
      // Takes off the full original length, in line with the count above, where notices weigh
      // nothing. With a budget of 200000 and results of 120000, 60000 and 50000 bytes, the total
      // of 230000 falls to 110000 after the first cut and the other two stay whole.
      total = total > item.length ? total - item.length : 0;
      saved += *gain;
    }
  }
  return saved / 4;
}

StageResult trim_tool_results_to_budget(const Messages& messages, const ToolResultBudgetSettings& settings,
                                        const IdSet& full_ids) {
  std::optional<Messages> out;
  const auto figure =
      detail::trim_to_budget_into(messages, out, settings, full_ids, tool_call_names_by_id(messages));
  return {out ? std::move(*out) : messages, figure, figure != 0};
}

// `evidence` holds the texts before reduction and `current` the list after it. An id that already
// has a decision is skipped, so the first one stands, and only new replacements are returned.
std::vector<ToolResultReplacement> record_tool_result_decisions(PreprocessState& state, const Messages& evidence,
                                                                const Messages& current) {
  // Keyed by views of the ids in `current`, which outlives the map: no id is copied.
  std::unordered_map<std::string_view, const std::string*> projected_by_id;
  projected_by_id.reserve(current.size());
  for (const auto& m : current) {
    if (!is_tool_message(m)) continue;
    const auto* id = tool_call_id_text(m);
    const auto* content = string_member(m, "content");
    if (id != nullptr && content != nullptr) projected_by_id[*id] = content;
  }
  std::vector<ToolResultReplacement> out;
  for (const auto& m : evidence) {
    if (!is_tool_message(m)) continue;
    auto id = tool_call_id_of(m);
    const auto* original = string_member(m, "content");
    if (!id || original == nullptr || state.projection_decisions.contains(*id)) continue;
    auto it = projected_by_id.find(*id);
    // A result that is no longer in `current` is judged by its original text.
    const std::string& projected = it != projected_by_id.end() ? *it->second : *original;
    if (!tool_result_trim_notice(projected) && !is_persisted_reference(projected)) {
      state.projection_decisions.emplace(*id, ProjectionFull{});
      continue;
    }
    state.projection_decisions.emplace(*id, ProjectionReplaced{projected});
    // A replacement is reported only when the original text is at hand: if `evidence` already
    // holds the shortened form or a persisted reference, the decision is stored without a record.
    if (projected != *original && !is_persisted_reference(*original)) {
      ToolResultReplacement r;
      r.tool_call_id = *id;
      const auto* mid = string_member(m, "msgId");
      if (mid == nullptr) mid = string_member(m, "id");
      if (mid != nullptr) r.message_id = *mid;
      if (const auto* name = string_member(m, "name")) r.tool_name = *name;
      r.original_content = *original;
      r.replacement_content = projected;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tarvo::runtime::chat
