/*
 * Rebuilds the conversation to send to the model from stored messages and an optional compaction
 * record. rebuild_history_entries picks the compact boundary, drops what lies before its cut,
 * converts the rest, and repairs tool calls so that results sit directly behind the calls they
 * answer. It then merges user messages at the end and puts the summary in front. Each step relies
 * on the ones before it, so their order matters. build_history_messages runs the same path and
 * turns the entries into JSON; the field helpers accept several key spellings and tolerate missing
 * or wrongly typed values.
 */
#include "runtime/chat/history.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/unicode.h"
#include "llm/sub_agent.h"
#include "logging/logging.h"

namespace tarvo::runtime::chat {

using nlohmann::json;
using storage::file_store::CompactBoundaryRecord;
using storage::file_store::CompactTrigger;
using storage::file_store::PreservedSegment;
using storage::file_store::StoredMessage;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::history";

constexpr std::string_view kAttachmentNotice =
    "本轮附件已自动加入授权目录（read 自由；write 默认询问，acceptEdits 模式自动允许）：\n"
    "- 文件附件：所在目录被授权\n"
    "- 文件夹附件：该目录及子树被授权\n"
    "请优先使用 Read / Glob / Grep 读取附件；需要计算时再结合 Bash 处理内容。";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// Used both to find the boundary and to keep boundary messages out of the rebuilt history, so the
// two decisions can't disagree.
bool is_boundary(const StoredMessage& m) { return m.role == "system" && m.subtype == "compact_boundary"; }

// A key holding another type is passed over, not treated as false. With "replayAfterTail" as the
// string "yes" and "replay_after_tail" as true, the result is true.
std::optional<bool> first_bool_field(const json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_boolean()) return it->get<bool>();
  }
  return std::nullopt;
}

// Turns blank into nullopt, so callers can test the optional alone and fall back to another
// source.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = unicode::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> content_member_trimmed(const json& content, const char* key) {
  if (!content.is_object()) return std::nullopt;
  auto it = content.find(key);
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return non_blank_trimmed(it->get<std::string>());
}

// Takes the first message after the boundary that is marked as a compact summary. An empty result
// means none was found, which makes the transcript's record incomplete in choose_boundary.
std::string transcript_summary(const std::vector<StoredMessage>& messages, std::size_t boundary_index) {
  for (std::size_t i = boundary_index + 1; i < messages.size(); ++i) {
    if (messages[i].is_compact_summary != true) continue;
    const std::string text = storage::file_store::stored_message_text(messages[i]);
    std::string_view t = unicode::trim(text);
    static constexpr std::string_view kOpen = "<context>";
    // The wrapper is removed because rebuild_history_entries adds it again; keeping it would nest
    // one context element in another. "<context> abc </context>" gives "abc". Without a closing
    // tag the whole trimmed text is returned.
    if (t.starts_with(kOpen)) {
      const auto close = t.find("</context>", kOpen.size());
      if (close != std::string_view::npos) return std::string(unicode::trim(t.substr(kOpen.size(), close - kOpen.size())));
    }
    return std::string(t);
  }
  return {};
}

// A boundary may be applied only if it has a summary. Cutting the older messages without one would
// drop them with nothing in their place.
bool complete(const CompactBoundaryRecord& r) { return !blank(r.summary_text); }

std::optional<std::size_t> position_of(const std::vector<StoredMessage>& messages, const std::string& id) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].id == id) return i;
  return std::nullopt;
}

// Reconciles the separately stored record with the one found in the transcript. Equal ids mean the
// same compaction, so their fields are merged; different ids mean one of them has to win. A result
// of nullopt makes the caller use the full history.
std::optional<CompactBoundaryRecord> choose_boundary(const std::vector<StoredMessage>& messages,
                                                     const std::optional<CompactBoundaryRecord>& sidecar,
                                                     const std::optional<CompactBoundaryRecord>& transcript) {
  if (sidecar && transcript && sidecar->id == transcript->id) {
    const auto& s = *sidecar;
    const auto& t = *transcript;
    CompactBoundaryRecord b = s;
    if (blank(b.summary_text)) b.summary_text = t.summary_text;
    // The sidecar's tail is kept only if that message is present in the list. Otherwise the
    // transcript's tail replaces it, even when that one is unset, since a tail that can't be found
    // gives no cut.
    const bool keep_tail = s.tail_message_id && !s.tail_message_id->empty() && position_of(messages, *s.tail_message_id);
    if (!keep_tail) b.tail_message_id = t.tail_message_id;
    if (!b.preserved_segment) b.preserved_segment = t.preserved_segment;
    b.replay_after_tail = s.replay_after_tail || t.replay_after_tail;
    // Zero is read as "not recorded" for these three counts, so the transcript's number fills it
    // in.
    if (b.pre_tokens == 0) b.pre_tokens = t.pre_tokens;
    if (b.post_tokens == 0) b.post_tokens = t.post_tokens;
    if (b.messages_summarized == 0) b.messages_summarized = t.messages_summarized;
    // Checked after the merge, because the summary may come from either record.
    if (!complete(b)) {
      TLOG_WARN(kLogTarget, "[history] ignoring incomplete compact boundary id={} with no summary", b.id);
      return std::nullopt;
    }
    return b;
  }
  if (sidecar && transcript) {
    const auto& s = *sidecar;
    const auto& t = *transcript;
    const CompactBoundaryRecord* winner = nullptr;
    // With two complete records the later one wins, and equal times go to the transcript. With one
    // complete record, that one wins whatever its age.
    if (complete(s) && complete(t)) winner = s.created_at > t.created_at ? &s : &t;
    else if (complete(s)) winner = &s;
    else if (complete(t)) winner = &t;
    if (winner == nullptr) {
      TLOG_WARN(kLogTarget,
                "[history] ignoring incomplete mismatched compact boundaries sidecar_id={} transcript_id={}", s.id,
                t.id);
      return std::nullopt;
    }
    TLOG_WARN(kLogTarget,
              "[history] compact boundary mismatch sidecar_id={} transcript_id={}; using complete boundary id={}",
              s.id, t.id, winner->id);
    return *winner;
  }
  // With a single source there is nothing to merge, so completeness alone decides whether the
  // boundary is used.
  if (transcript) {
    if (complete(*transcript)) return transcript;
    TLOG_WARN(kLogTarget, "[history] ignoring incomplete transcript-only compact boundary id={}", transcript->id);
    return std::nullopt;
  }
  if (sidecar) {
    if (complete(*sidecar)) return sidecar;
    TLOG_WARN(kLogTarget, "[history] ignoring incomplete sidecar-only compact boundary id={}", sidecar->id);
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives the index of the first message to keep. The preserved segment has priority; if its first
// message is unset or not in the list, the tail is tried. A result of 0 keeps all messages, and
// the caller still puts the summary in front of them.
std::size_t cut_point(const std::vector<StoredMessage>& messages, const CompactBoundaryRecord& boundary) {
  if (boundary.preserved_segment && !boundary.preserved_segment->first_preserved_message_id.empty())
    if (auto p = position_of(messages, boundary.preserved_segment->first_preserved_message_id)) return *p;
  if (boundary.tail_message_id && !boundary.tail_message_id->empty()) {
    // replay_after_tail decides whether the tail message itself is kept. With the tail at index 5,
    // the history starts at 6 when it is set and at 5 when it is not.
    if (auto p = position_of(messages, *boundary.tail_message_id))
      return boundary.replay_after_tail ? std::min(*p + 1, messages.size()) : *p;
    TLOG_WARN(kLogTarget, "[history] compact boundary tail_id='{}' not found, using full history",
              *boundary.tail_message_id);
  }
  return 0;
}

// Maps one stored message to an entry. Tool data may sit in the message's own fields or inside its
// content object; the message's fields are tried first and the content only fills gaps.
HistoryEntry convert(const StoredMessage& m, bool expand_attachments) {
  HistoryEntry e;
  e.message.role = m.role;
  e.id = m.id;
  e.conversation_id = m.conversation_id;
  e.created_at = m.created_at;
  e.subtype = m.subtype;
  e.compact_metadata = m.compact_metadata;
  e.is_compact_summary = m.is_compact_summary;
  const json& content = m.content;
  const bool object_content = content.is_object();

  auto text_member = object_content ? content.find("text") : content.end();
  // The attachment notice needs a user message whose content object has a string "text". Anything
  // else takes the plain stored text, and so does each message when expand_attachments is off.
  if (expand_attachments && m.role == "user" && object_content && text_member != content.end() &&
      text_member->is_string()) {
    std::vector<AttachmentEntry> files;
    auto f = content.find("files");
    if (f != content.end() && f->is_array())
      for (const auto& file : *f) files.push_back(attachment_entry_of(file));
    e.message.content = attachment_authorization_notice(text_member->get_ref<const std::string&>(), files);
  } else {
    e.message.content = storage::file_store::stored_message_text(m);
  }

  if (m.tool_calls) e.message.tool_calls = tool_calls_from_values(*m.tool_calls);
  // The fallback also runs when the message's own list exists but none of its values parse,
  // because tool_calls_from_values then returns nullopt.
  if (!e.message.tool_calls && m.role == "assistant" && object_content) {
    auto calls = content.find("toolCalls");
    if (calls != content.end() && calls->is_array())
      e.message.tool_calls = tool_calls_from_values(calls->get<std::vector<json>>());
  }
  e.message.tool_call_id = non_blank_trimmed(m.tool_call_id);
  if (!e.message.tool_call_id) e.message.tool_call_id = content_member_trimmed(content, "toolCallId");
  e.message.name = non_blank_trimmed(m.name);
  if (!e.message.name) e.message.name = content_member_trimmed(content, "name");
  if (object_content) {
    auto err = content.find("isError");
    // Only a boolean true marks an error; a missing value or another type counts as no error.
    e.message.is_error = err != content.end() && err->is_boolean() && err->get<bool>();
  }
  if (m.role == "assistant" && object_content) {
    auto blocks = content.find("thinkingBlocks");
    // The second spelling is tried only when the first key is absent. If the first is present but
    // not an array, no thinking blocks are taken.
    if (blocks == content.end()) blocks = content.find("thinking_blocks");
    if (blocks != content.end() && blocks->is_array()) {
      std::vector<json> objects;
      // Elements that are not objects are dropped, and an empty remainder leaves the field unset
      // instead of storing an empty list.
      for (const auto& b : *blocks)
        if (b.is_object()) objects.push_back(b);
      if (!objects.empty()) e.message.thinking_blocks = std::move(objects);
    }
  }
  return e;
}

// Decides two things later on: which user messages may be merged, and under which key the tool
// call id is written.
bool is_meta(const HistoryEntry& e) { return e.subtype == "meta"; }

}  // namespace

// An empty string counts as found and stops the search, so callers that need text must check for
// it, as the tail id lookup does.
std::optional<std::string> first_string_field(const json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Accepts non-negative integers only. Negative numbers, floats and strings are passed over and the
// next key is tried: "preTokens" of -1 with "pre_tokens" of 1200 gives 1200.
std::optional<std::uint64_t> first_count_field(const json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Values that don't parse are left out. Nothing left gives nullopt, never an empty vector, so
// callers can take a set optional to mean at least one call.
std::optional<std::vector<llm::ToolCall>> tool_calls_from_values(const std::vector<json>& values) {
  std::vector<llm::ToolCall> out;
  for (const auto& v : values)
    if (auto call = llm::tool_call_from_json(v)) out.push_back(std::move(*call));
  if (out.empty()) return std::nullopt;
  return out;
}

// Boundaries and stored summaries are bookkeeping. The summary comes back through the boundary
// record, so keeping the stored message as well would show it to the model twice.
bool is_history_candidate(const StoredMessage& message) {
  if (message.is_compact_summary == true) return false;
  return !is_boundary(message);
}

AttachmentEntry attachment_entry_of(const json& file) {
  AttachmentEntry e{"unknown", "", "unknown"};
  if (!file.is_object()) return e;
  // Returns the first key that is present, whatever its type, unlike first_string_field. If
  // "fileName" is null and "originalName" is "a.txt", the name therefore stays "unknown".
  auto pick = [&](std::initializer_list<const char*> keys) -> const json* {
    for (const char* key : keys) {
      auto it = file.find(key);
      if (it != file.end()) return &*it;
    }
    return nullptr;
  };
  if (const json* v = pick({"fileName", "originalName"}); v != nullptr && v->is_string()) e.name = v->get<std::string>();
  if (const json* v = pick({"filePath", "path", "id"}); v != nullptr && v->is_string()) e.path = v->get<std::string>();
  if (const json* v = pick({"fileType"}); v != nullptr && v->is_string()) e.type = v->get<std::string>();
  return e;
}

std::string attachment_authorization_notice(std::string_view text, const std::vector<AttachmentEntry>& entries) {
  // Without attachments the text is returned unchanged, so ordinary messages carry no notice.
  if (entries.empty()) return std::string(text);
  std::string out(text);
  out += "\n\n[当前消息附件]\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + entries[i].name + " (path: \"" + entries[i].path + "\", 类型: " + entries[i].type + ")";
  }
  out += "\n\n";
  out += kAttachmentNotice;
  return out;
}

// Builds a record from the boundary message alone. summary_text is not filled here, since the
// summary lives in a later message; the caller has to set it before the record can count as
// complete.
CompactBoundaryRecord transcript_boundary_record(const StoredMessage& boundary_message) {
  CompactBoundaryRecord r;
  r.id = boundary_message.id;
  r.conversation_id = boundary_message.conversation_id;
  r.created_at = boundary_message.created_at;
  // Without metadata the record still carries its id and time, so it can be matched with a sidecar
  // record that supplies the rest.
  if (!boundary_message.compact_metadata || !boundary_message.compact_metadata->is_object()) return r;
  const json& meta = *boundary_message.compact_metadata;
  if (auto trigger = first_string_field(meta, {"trigger"}))
    r.trigger = unicode::to_lower(*trigger) == "manual" ? CompactTrigger::Manual : CompactTrigger::Auto;
  if (auto tail = first_string_field(meta, {"tailMessageId", "tail_message_id"}); tail && !tail->empty())
    r.tail_message_id = *tail;
  r.pre_tokens = first_count_field(meta, {"preTokens", "pre_tokens"}).value_or(0);
  r.post_tokens = first_count_field(meta, {"postTokens", "post_tokens"}).value_or(0);
  r.messages_summarized = first_count_field(meta, {"messagesSummarized", "messages_summarized"}).value_or(0);
  r.replay_after_tail = first_bool_field(meta, {"replayAfterTail", "replay_after_tail"}).value_or(false);
  auto seg = meta.find("preservedSegment");
  if (seg != meta.end() && seg->is_object()) {
    auto first = first_string_field(*seg, {"firstPreservedMessageId", "headUuid"});
    auto anchor = first_string_field(*seg, {"anchorMessageId", "anchorUuid"});
    // A segment needs both its first and its anchor message, otherwise it is left out altogether.
    // A missing tail falls back to the anchor.
    if (first && anchor) {
      PreservedSegment s;
      s.first_preserved_message_id = *first;
      s.anchor_message_id = *anchor;
      s.tail_message_id = first_string_field(*seg, {"tailMessageId", "tailUuid"}).value_or(*anchor);
      s.preserved_token_count = first_count_field(*seg, {"preservedTokenCount", "preserved_token_count"}).value_or(0);
      r.preserved_segment = std::move(s);
    }
  }
  return r;
}

// Expects the messages in conversation order, because the last boundary, the cut index and the
// order of the result all come from positions in the list.
std::vector<HistoryEntry> rebuild_history_entries(const std::vector<StoredMessage>& messages,
                                                  const std::optional<CompactBoundaryRecord>& sidecar,
                                                  bool expand_attachments) {
  // The boundary that applies: the transcript's last one, the sidecar record, or the two merged.
  std::optional<CompactBoundaryRecord> transcript;
  // Walks backwards so that the latest compaction is found first. The index is kept one above the
  // element because an unsigned counter can't go below zero to end the loop.
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (!is_boundary(messages[i - 1])) continue;
    transcript = transcript_boundary_record(messages[i - 1]);
    transcript->summary_text = transcript_summary(messages, i - 1);
    break;
  }
  const auto boundary = choose_boundary(messages, sidecar, transcript);

  // The messages from the cut on, as history entries.
  const std::size_t from = boundary ? cut_point(messages, *boundary) : 0;
  std::vector<HistoryEntry> entries;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // Messages that carry an error are left out too. If one held a tool call, its result loses its
    // partner and is removed further down.
    if (m.error || !is_history_candidate(m)) continue;
    entries.push_back(convert(m, expand_attachments));
  }

  // A call id counts once in the whole history.
  std::unordered_set<std::string> call_ids;
  // When two assistant messages carry call "c1", the first keeps it and the second loses it. The
  // optional is reset when no calls remain, which keeps the rule that a set list is never empty.
  for (auto& e : entries) {
    if (e.message.role != "assistant" || !e.message.tool_calls) continue;
    auto& calls = *e.message.tool_calls;
    std::vector<llm::ToolCall> kept;
    for (auto& call : calls)
      if (call_ids.insert(call.id).second) kept.push_back(std::move(call));
    if (kept.empty()) e.message.tool_calls.reset();
    else calls = std::move(kept);
  }
  // Has to follow the removal of duplicate calls, since that can leave an assistant message with
  // neither text nor calls. The filler keeps such a message from being empty.
  for (auto& e : entries)
    if (e.message.role == "assistant" && !e.message.tool_calls && blank(e.message.content))
      e.message.content = "[Tool use interrupted]";

  // Results without a call go.
  std::erase_if(entries, [&](const HistoryEntry& e) {
    // call_ids holds only calls that survived the cut, so a result whose call lies before the cut
    // is removed here as well.
    return e.message.role == "tool" && (!e.message.tool_call_id || !call_ids.contains(*e.message.tool_call_id));
  });

  // Calls without a result get a stand-in result.
  std::unordered_set<std::string> answered;
  for (const auto& e : entries)
    if (e.message.role == "tool" && e.message.tool_call_id) answered.insert(*e.message.tool_call_id);
  // Collected apart because appending to entries while the loop walks over it could invalidate its
  // iterators.
  std::vector<HistoryEntry> missing;
  for (const auto& e : entries) {
    if (e.message.role != "assistant" || !e.message.tool_calls) continue;
    for (const auto& call : *e.message.tool_calls) {
      if (answered.contains(call.id)) continue;
      HistoryEntry r;
      r.message = llm::ChatMessage::make("tool", "[Tool result missing due to internal error]");
      r.message.tool_call_id = call.id;
      r.message.name = call.name;
      r.message.is_error = true;
      r.conversation_id = e.conversation_id;
      r.created_at = e.created_at;
      missing.push_back(std::move(r));
    }
  }
  // The position at the end is temporary; the next step moves each result behind its call.
  for (auto& r : missing) entries.push_back(std::move(r));

  // Each result right after its call; the first result of a call wins.
  std::unordered_map<std::string, HistoryEntry> results;
  std::vector<HistoryEntry> others;
  for (auto& e : entries) {
    if (e.message.role == "tool") {
      // try_emplace leaves the stored result alone when the id is already there, so a later
      // duplicate is dropped.
      if (e.message.tool_call_id && !e.message.tool_call_id->empty())
        results.try_emplace(*e.message.tool_call_id, std::move(e));
      continue;
    }
    others.push_back(std::move(e));
  }
  entries.clear();
  for (auto& e : others) {
    // The ids are copied before the entry is moved, because the move takes its tool calls along.
    // Results then follow the order of the calls: calls A, B with stored results B, A come out as
    // the message, A, B.
    std::vector<std::string> ids;
    if (e.message.tool_calls)
      for (const auto& call : *e.message.tool_calls) ids.push_back(call.id);
    entries.push_back(std::move(e));
    for (const auto& id : ids) {
      auto it = results.find(id);
      if (it == results.end()) continue;
      entries.push_back(std::move(it->second));
      results.erase(it);
    }
  }

  // The trailing run of user messages is merged where neighbours match.
  if (entries.size() >= 2) {
    // Ends as the index where the trailing user messages begin. For user, assistant, user, user it
    // stops at 2, which leaves two messages to consider; a run of one needs no merging.
    std::size_t run = entries.size();
    while (run > 0 && entries[run - 1].message.role == "user") --run;
    if (entries.size() - run >= 2) {
      std::vector<HistoryEntry> merged;
      for (std::size_t i = run; i < entries.size(); ++i) {
        auto& e = entries[i];
        if (!merged.empty()) {
          auto& prev = merged.back();
          // Meta and ordinary messages stay separate, as do messages tied to different tool calls,
          // because the merged entry can carry only one subtype and one call id.
          if (prev.message.role == "user" && is_meta(prev) == is_meta(e) &&
              prev.message.tool_call_id == e.message.tool_call_id) {
            // The earlier entry survives with its id and time and gains the later text after a
            // blank line.
            prev.message.content += "\n\n" + e.message.content;
            continue;
          }
        }
        merged.push_back(std::move(e));
      }
      // Cuts off the old run, whose entries have been moved from or copied into a neighbour,
      // before the merged ones take its place.
      entries.resize(run);
      for (auto& e : merged) entries.push_back(std::move(e));
    }
  }

  // The summary in front.
  if (boundary && !boundary->summary_text.empty()) {
    // Added after the merge on purpose. If all kept messages came from the user, a summary already
    // in the list could be joined with the first of them.
    HistoryEntry s;
    s.message = llm::ChatMessage::make("user", "<context>\n" + boundary->summary_text + "\n</context>");
    s.conversation_id = boundary->conversation_id;
    s.created_at = boundary->created_at;
    entries.insert(entries.begin(), std::move(s));
  }
  return entries;
}

// Optional fields are written only when set, and isError and isMeta only when true, so a missing
// key means unset or false.
json history_entry_json(const HistoryEntry& e) {
  json out = json::object();
  out["role"] = e.message.role;
  out["content"] = e.message.content;
  if (e.id) out["id"] = *e.id;
  if (e.conversation_id) out["conversationId"] = *e.conversation_id;
  if (e.created_at) out["createdAt"] = *e.created_at;
  if (e.message.tool_calls) {
    json calls = json::array();
    for (const auto& c : *e.message.tool_calls)
      calls.push_back(json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    out["toolCalls"] = std::move(calls);
  }
  if (e.message.thinking_blocks) out["thinkingBlocks"] = *e.message.thinking_blocks;
  const bool meta = is_meta(e);
  // A meta entry is linked to a call without being its result, so its id goes under a different
  // key and a reader can tell the two apart.
  if (e.message.tool_call_id) out[meta ? "sourceToolCallId" : "toolCallId"] = *e.message.tool_call_id;
  if (e.message.name) out["name"] = *e.message.name;
  if (e.message.is_error) out["isError"] = true;
  if (e.subtype) out["subtype"] = *e.subtype;
  if (meta) out["isMeta"] = true;
  if (e.compact_metadata) out["compactMetadata"] = *e.compact_metadata;
  if (e.is_compact_summary) out["isCompactSummary"] = *e.is_compact_summary;
  return out;
}

// Serializes the entries one to one and in order; selection and repair have already happened in
// rebuild_history_entries.
std::vector<json> build_history_messages(const std::vector<StoredMessage>& messages,
                                         const std::optional<CompactBoundaryRecord>& sidecar,
                                         bool expand_attachments) {
  std::vector<json> out;
  for (const auto& e : rebuild_history_entries(messages, sidecar, expand_attachments))
    out.push_back(history_entry_json(e));
  return out;
}

}  // namespace tarvo::runtime::chat
