/*
 * Replaces a compacted stretch of chat history with a boundary message and a summary message, and
 * finds such artefacts again in later histories. The summary text is completed first, by steps
 * that each take it and return it with whatever the summarised messages hold and it lacks. The
 * pair is then built around that text with a provisional boundary, and stamping overwrites the
 * boundary's identity and metadata from a record, so it has to come last. The recognisers judge a
 * message by its JSON fields alone, and the position helpers rest on them; no state is kept
 * between calls.
 */
#include "runtime/chat/compaction_messages.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/compact_summary_client.h"

namespace tarvo::runtime::chat {

using nlohmann::json;
using storage::file_store::CompactTrigger;

namespace {

const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Only a JSON true counts. A missing key, the number 1 and the string "true" all read as false, so
// a flag written in another form leaves its message unflagged.
bool true_member(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Integer division rounds down, so a count of 4003 gives 1000. The figures before and after a
// compaction both come from here, which keeps them comparable.
std::uint64_t token_estimate(const Messages& messages) { return json_chars(messages) / 4; }

std::string trimmed_end(const std::string& text) { return std::string(unicode::trim_end(text)); }

// "id", else "msgId"; an "id" of the wrong kind is not passed over to "msgId".
const json* message_id_value(const json& m) {
  auto it = m.find("id");
  if (it == m.end()) it = m.find("msgId");
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

// The tail id, the preserved segment and the replay flag are not set here; a caller that has them
// must fill them in before stamping. Each call draws a new id and reads the clock, so one record
// has to be kept and reused for one compaction.
storage::file_store::CompactBoundaryRecord new_compact_boundary_record(std::string conversation_id,
                                                                       bool manual, std::uint64_t pre_tokens,
                                                                       std::uint64_t post_tokens,
                                                                       std::uint64_t messages_summarized) {
  storage::file_store::CompactBoundaryRecord r;
  r.id = new_uuid_v4_text();
  r.conversation_id = std::move(conversation_id);
  r.trigger = manual ? CompactTrigger::Manual : CompactTrigger::Auto;
  r.pre_tokens = pre_tokens;
  r.post_tokens = post_tokens;
  r.messages_summarized = messages_summarized;
  r.created_at = format_rfc3339(std::chrono::system_clock::now());
  return r;
}

// The boundary leaves here without an id, a conversation id or "postTokens", and says "auto"
// whatever the trigger was; stamp_compact_boundary_message puts in the final values. An empty list
// still yields both messages, with zero summarised.
CompactionMessages build_compaction_messages(const Messages& compacted, const std::string& summary) {
  CompactionMessages out;
  out.pre_tokens = token_estimate(compacted);
  out.messages_summarized = compacted.size();
  json boundary = {{"role", "system"},
                   {"subtype", "compact_boundary"},
                   {"content", kBoundaryContent},
                   {"compactMetadata",
                    {{"trigger", "auto"},
                     {"preTokens", out.pre_tokens},
                     {"messagesSummarized", out.messages_summarized}}},
                   {"createdAt", format_rfc3339(std::chrono::system_clock::now())}};
  // The "<context>" wrapper is also a recognition mark: is_compact_summary_like knows the message
  // by it even when the flag is gone.
  json summary_message = {{"id", std::string(kSummaryIdPrefix) + new_uuid_v4_text()},
                          {"role", "user"},
                          {"content", "<context>\n" + summary + "\n</context>"},
                          {"isCompactSummary", true}};
  out.messages.push_back(std::move(boundary));
  out.messages.push_back(std::move(summary_message));
  // Measured once both messages are in the list but before any stamping, so the fields that
  // stamping adds are not part of the figure.
  out.post_tokens = token_estimate(out.messages);
  return out;
}

json stamped_compact_metadata(const storage::file_store::CompactBoundaryRecord& record) {
  // The subtraction is unsigned and therefore guarded: 900 before and 200 after saves 700, while
  // 200 before and 900 after gives 0 instead of wrapping to a huge number.
  json meta = {{"trigger", record.trigger == CompactTrigger::Manual ? "manual" : "auto"},
               {"preTokens", record.pre_tokens},
               {"postTokens", record.post_tokens},
               {"tokensSaved", record.pre_tokens > record.post_tokens ? record.pre_tokens - record.post_tokens : 0},
               {"messagesSummarized", record.messages_summarized},
               {"replayAfterTail", record.replay_after_tail}};
  if (record.tail_message_id && !record.tail_message_id->empty()) meta["tailMessageId"] = *record.tail_message_id;
  if (record.preserved_segment) {
    const auto& s = *record.preserved_segment;
    // The three ids are written twice, under "...MessageId" and "...Uuid" names, so a change to
    // one set must be made to the other.
    meta["preservedSegment"] = {{"firstPreservedMessageId", s.first_preserved_message_id},
                                {"anchorMessageId", s.anchor_message_id},
                                {"tailMessageId", s.tail_message_id},
                                {"preservedTokenCount", s.preserved_token_count},
                                {"headUuid", s.first_preserved_message_id},
                                {"anchorUuid", s.anchor_message_id},
                                {"tailUuid", s.tail_message_id}};
  }
  return meta;
}

void stamp_compact_boundary_message(Messages& messages,
                                    const storage::file_store::CompactBoundaryRecord& record) {
  // Stops after one boundary, so in a list that also holds older ones the new boundary must come
  // first. The metadata object is replaced whole, not merged, and a list without a boundary stays
  // as it was.
  for (auto& m : messages) {
    if (!is_compact_boundary_message(m)) continue;
    m["id"] = record.id;
    m["conversationId"] = record.conversation_id;
    m["createdAt"] = record.created_at;
    m["compactMetadata"] = stamped_compact_metadata(record);
    return;
  }
}

// Walks back from the end and passes over flagged summaries and messages whose id is missing,
// empty or not a string. Boundary messages are not passed over, so a stamped boundary's id can be
// the answer.
std::optional<std::string> last_non_summary_message_id(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || true_member(*it, "isCompactSummary")) continue;
    const json* id = message_id_value(*it);
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> compaction_replay_anchor(const PreprocessState& state, const Messages& messages) {
  // Once an anchor has been captured, the list is not consulted, even if its last id has changed
  // since.
  if (state.replay_anchor_captured) return state.persisted_replay_anchor;
  return last_non_summary_message_id(messages);
}

// Collects labelled lines from the user's own messages, oldest first, and appends those the
// summary does not contain literally. The limit of 24 applies to the lines collected, before the
// comparison with the summary, so lines already present there use up places too.
std::string append_declared_key_markers(std::string summary, const Messages& summarised) {
  static const std::vector<std::string_view> kLabels = {"关键事实=", "已排除误判=", "核验标记=", "工具证据",
                                                        "验证对象=", "继续标记=", "案例=",     "尾部决定="};
  std::vector<std::string> markers;
  std::set<std::string> seen;
  for (const auto& m : summarised) {
    if (markers.size() >= 24) break;
    const auto* role = string_member(m, "role");
    if (role == nullptr || *role != "user" || true_member(m, "isCompactSummary")) continue;
    const std::string text = llm::message_content_text(m);
    std::size_t start = 0;
    // The bound includes text.size(): after a final newline, start equals the size, substr still
    // accepts that and gives an empty line, and the missing next newline ends the loop.
    while (start <= text.size() && markers.size() < 24) {
      std::size_t end = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = unicode::trim(line);
      const bool labelled = std::any_of(kLabels.begin(), kLabels.end(),
                                        [&](std::string_view l) { return line.find(l) != std::string_view::npos; });
      if (!line.empty() && labelled && line.find("CTX-COMPACT-") == std::string_view::npos) {
        std::string kept;
        std::size_t pos = 0, scalars = 0;
        // Counts Unicode scalars, not bytes, so the cut cannot split a multi-byte character. A
        // line of 500 scalars keeps 420 and gains "...".
        while (pos < line.size() && scalars < 420) {
          unicode::next_scalar(line, pos);
          ++scalars;
        }
        kept = std::string(line.substr(0, pos));
        if (pos < line.size()) kept += "...";
        // Duplicates are judged on the shortened form, so two long lines that differ only after
        // the cut count as one.
        if (seen.insert(kept).second) markers.push_back(std::move(kept));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::vector<std::string> missing;
  for (auto& marker : markers)
    if (summary.find(marker) == std::string::npos) missing.push_back(std::move(marker));
  if (missing.empty()) return summary;
  std::string out = trimmed_end(summary) + "\n\n用户声明的关键字面标记（必须原样保留）：";
  for (const auto& marker : missing) out += "\n- " + marker;
  return out;
}

// Searches from the newest message back to the first one with real user text, and quotes that text
// untrimmed. If there is none, the summary comes back unchanged.
std::string append_latest_user_request(std::string summary, const Messages& summarised) {
  for (auto it = summarised.rbegin(); it != summarised.rend(); ++it) {
    const json& m = *it;
    const auto* role = string_member(m, "role");
    if (role == nullptr || *role != "user" || true_member(m, "isCompactSummary") || true_member(m, "isMeta"))
      continue;
    if (const auto* subtype = string_member(m, "subtype"))
      if (*subtype == "compact_boundary" || *subtype == "meta") continue;
    const std::string text = llm::message_content_text(m);
    const std::string_view trimmed = unicode::trim(text);
    // The prefixes leave out the closing ">", so an opening tag with attributes is passed over as
    // well.
    if (trimmed.empty() || trimmed.starts_with("<system-reminder") || trimmed.starts_with("<task-notification") ||
        trimmed.starts_with("<peer-messages"))
      continue;
    const std::string wrapped = "<latest-real-user-request>\n" + text + "\n</latest-real-user-request>";
    // Makes the step repeatable: a summary that already holds this exact block is returned as it
    // is.
    if (summary.find(wrapped) != std::string::npos) return summary;
    return trimmed_end(summary) +
           "\n\n最近一条真实用户请求（原文，必须保留；请结合摘要中的完成状态继续，不能因压缩遗忘，也不要无条件重复执行）：\n" +
           wrapped;
  }
  return summary;
}

std::string append_transcript_path_note(std::string summary, const std::optional<std::string>& path) {
  if (!path) return summary;
  const std::string_view trimmed = unicode::trim(*path);
  if (trimmed.empty() || summary.find(trimmed) != std::string::npos) return summary;
  return trimmed_end(summary) + "\n\n如果需要对摘要中的某个信息查证原文，完整的对话记录在：" + std::string(trimmed);
}

// Wider than is_compaction_marker_message, since an unflagged user message counts too if its text
// begins with "<context>" after leading white space. Content that is not a plain string, such as
// an array of parts, counts only through the flag.
bool is_compact_summary_like(const json& message) {
  if (!message.is_object()) return false;
  if (true_member(message, "isCompactSummary")) return true;
  const auto* role = string_member(message, "role");
  const auto* content = string_member(message, "content");
  if (role == nullptr || *role != "user" || content == nullptr) return false;
  const std::string_view rest = unicode::trim_start(*content);
  return rest.size() >= 9 && rest.starts_with("<context>");
}

bool is_compact_boundary_message(const json& message) {
  const auto* role = string_member(message, "role");
  const auto* subtype = string_member(message, "subtype");
  return role != nullptr && subtype != nullptr && *role == "system" && *subtype == "compact_boundary";
}

bool is_compaction_marker_message(const json& message) {
  return true_member(message, "isCompactSummary") || is_compact_boundary_message(message);
}

Messages leading_compaction_markers(const Messages& messages) {
  Messages out;
  for (const auto& m : messages) {
    if (!is_compaction_marker_message(m)) break;
    out.push_back(m);
  }
  return out;
}

bool has_compaction_marker(const Messages& messages) {
  for (const auto& m : messages)
    if (is_compaction_marker_message(m)) return true;
  return false;
}

std::optional<std::size_t> find_last_compact_boundary(const Messages& messages) {
  // Counts from size down to 1 and reads i - 1, so the unsigned index cannot wrap below zero and
  // an empty list skips the loop.
  for (std::size_t i = messages.size(); i > 0; --i)
    if (is_compact_boundary_message(messages[i - 1])) return i - 1;
  return std::nullopt;
}

// Tells whether nothing has been added since the last compaction. With a boundary, a summary, m7
// and m8, and "m8" as the recorded tail, the answer is true; adding m9 makes it false.
bool history_ends_at_compaction_tail(const Messages& messages) {
  const auto boundary = find_last_compact_boundary(messages);
  if (!boundary) return false;
  // Stays true when the boundary is the last message, so a bare boundary counts as an end.
  bool only_summaries = true;
  for (std::size_t i = *boundary + 1; i < messages.size(); ++i)
    if (!is_compact_summary_like(messages[i])) only_summaries = false;
  if (only_summaries) return true;
  const json& b = messages[*boundary];
  auto meta = b.find("compactMetadata");
  if (meta == b.end() || !meta->is_object()) return false;
  auto tail = meta->find("tailMessageId");
  // The snake_case key is read only if the camelCase one is absent; a camelCase value of the wrong
  // kind gives false.
  if (tail == meta->end()) tail = meta->find("tail_message_id");
  if (tail == meta->end() || !tail->is_string() || tail->get_ref<const std::string&>().empty()) return false;
  const auto& tail_id = tail->get_ref<const std::string&>();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* id = string_member(messages[i], "id");
    if (id != nullptr && *id == tail_id) return i + 1 == messages.size();
  }
  return false;
}

// Moves a cut back to the nearest earlier summary. With 8 messages, a count of 8, a position of 5
// and a summary at index 1, it checks indexes 4 down to 1 and returns 1; the message at the
// position itself is not checked.
std::size_t summary_cut_index(const Messages& messages, std::size_t count, std::size_t position) {
  if (position == 0) return 0;
  const std::size_t start = std::min({position, count, messages.size()});
  for (std::size_t i = start; i > 0; --i)
    if (is_compact_summary_like(messages[i - 1])) return i - 1;
  // Without a summary the position is returned as given, not limited to the list's size, so a
  // caller that indexes with it must check the range.
  return position;
}

}  // namespace tarvo::runtime::chat
