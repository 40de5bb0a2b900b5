/*
 * Turns stored messages into selectable turns and gathers the files that can be shared with them.
 * Grouping walks the messages once, collecting visible assistant messages until a user message or
 * a compaction closes the turn. File collection loads three lists from the store, adds files
 * linked from assistant answers, then merges, deduplicates and sorts them. Both parts use the same
 * visibility test, so an assistant message without visible content contributes neither to a turn
 * nor to the linked files.
 */
#include "sharing/share_turns.h"

#include <algorithm>
#include <set>

#include "common/markdown_links.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

bool wraps(std::string_view text, std::string_view open, std::string_view close) {
  return text.starts_with(open) && text.ends_with(close);
}

bool present_member(const json& content, const char* key) {
  auto it = content.find(key);
  if (it == content.end() || it->is_null()) return false;
  // An empty array counts as absent, but an empty object or string counts as present.
  return !(it->is_array() && it->empty());
}

// A linked artifact: the file an assistant answer shows, resolved inside the share's roots.
std::optional<ShareFileCandidate> linked_candidate(const fs::path& path,
                                                   const storage::file_store::StoredMessage& message) {
  const std::string name = path.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
  ShareFileCandidate c;
  c.source = "generated";
  c.file_name = name;
  const auto dot = name.rfind('.');
  // The dot must follow at least one character: "a.tar.GZ" gives "gz", while ".env" and "name."
  // give "unknown".
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  c.file_type = ext.empty() ? "unknown" : unicode::ascii_lower(ext);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A size that cannot be read is reported with the same reason as a file of 0 bytes.
  if (ec || size == 0) {
    c.unavailable_reason = "emptyFile";
  } else {
    c.size_bytes = size;
    // The name is checked first, so the content is planned only for an accepted name and type.
    if (auto reason = check_share_file_name(c.file_name, c.file_type)) {
      c.unavailable_reason = reason;
    } else {
      auto planned = plan_share_file_content(path, c.file_name, "generated");
      c.unavailable_reason = planned.reason;
      c.plan = planned.plan;
      if (c.plan) c.normalized_file_name = c.plan->normalized_file_name;
    }
  }
  // The id depends on the path alone, so two answers linking one file produce the same id. The
  // lossy conversion covers folder names that are not valid UTF-8; only the file name was checked
  // above.
  c.candidate_id = "artifact:" + sha256_hex(unicode::to_valid_utf8_lossy(path.string()));
  c.entry_id = c.candidate_id;
  c.message_id = message.id;
  c.message_ids = {message.id};
  c.selectable = !c.unavailable_reason.has_value();
  c.selected_by_default = c.selectable;
  c.local_path = path;
  return c;
}

}  // namespace

std::optional<std::string> message_preview_text(const storage::file_store::StoredMessage& m) {
  // An error's message wins over text the message may also hold.
  if (m.error) return m.error->message;
  std::string text = storage::file_store::stored_message_text(m);
  if (!is_blank(text)) return text;
  if (m.content.is_object()) {
    if (auto it = m.content.find("commandText"); it != m.content.end() && it->is_string())
      return it->get<std::string>();
    if (auto env = m.content.find("subagentEnvelope"); env != m.content.end() && env->is_object())
      if (auto out = env->find("output"); out != env->end() && out->is_string())
        return out->get<std::string>();
  }
  return std::nullopt;
}

bool has_visible_content(const storage::file_store::StoredMessage& m) {
  if (m.error) return true;
  if (!is_blank(storage::file_store::stored_message_text(m))) return true;
  if (!m.content.is_object()) return false;
  // Once the key "tables" exists it decides alone: with null or an empty array the message is not
  // visible, even if it has an envelope.
  if (m.content.contains("tables")) return present_member(m.content, "tables");
  return present_member(m.content, "subagentEnvelope");
}

std::string strip_artifact_images(std::string_view text) {
  const auto images = extract_markdown_link_targets(text);
  if (images.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (const auto& image : images) {
    // Relies on the images arriving in ascending order of start. With ranges 5 to 20 and 8 to 12
    // in a text of 30 bytes, the second is skipped and bytes 0 to 5 and 20 to 30 remain.
    if (image.image_start < copied) continue;  // inside an image already removed
    out.append(text.substr(copied, image.image_start - copied));
    copied = image.image_end;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<ShareTurn> group_share_turns(const std::vector<storage::file_store::StoredMessage>& messages) {
  std::vector<ShareTurn> turns;
  std::vector<const storage::file_store::StoredMessage*> pending;
  std::optional<std::size_t> final_candidate;  // index into `pending`, or where it will land
  bool after_injected = false;
  // Without a final answer the last pending message becomes the anchor and `tail_begin` stays 0,
  // so the whole turn forms the preview. With nothing pending, no turn is added.
  const auto close = [&] {
    if (final_candidate) {
      ShareTurn t;
      t.messages = pending;
      t.tail_begin = *final_candidate;
      t.anchor = pending[*final_candidate];
      turns.push_back(std::move(t));
    } else if (!pending.empty()) {
      ShareTurn t;
      t.messages = pending;
      t.anchor = pending.back();
      turns.push_back(std::move(t));
    }
    pending.clear();
    final_candidate.reset();
  };
  for (const auto& m : messages) {
    if (m.is_compact_summary.value_or(false)) {
      close();
      after_injected = false;
      continue;
    }
    if (m.role == "user") {
      const std::string full = storage::file_store::stored_message_text(m);
      const std::string_view text = unicode::trim(full);
      // The opening patterns lack their ">", so tags with attributes match too. Such a message
      // neither closes the running turn nor becomes one itself.
      if (wraps(text, "<peer-messages", "</peer-messages>") ||
          wraps(text, "<task-notification", "</task-notification>")) {
        after_injected = true;
        continue;
      }
      // The pending assistant turn must be closed first, or it would land after this user message.
      close();
      ShareTurn t;
      t.messages = {&m};
      t.anchor = &m;
      turns.push_back(std::move(t));
      after_injected = false;
      continue;
    }
    if (m.role == "system") {
      if (m.subtype == "compact_boundary") {
        close();
        after_injected = false;
      }
      // Other system messages leave the running turn open.
      continue;
    }
    if (m.role != "assistant") continue;
    const bool visible = has_visible_content(m);
    // A tool call means the answer was not final yet, so an earlier candidate is dropped;
    // otherwise the latest visible message takes over. A reply right after an injected message
    // does not: for answer A, a notification and reply B, the anchor stays A and the tail holds
    // both.
    if (m.tool_calls && !m.tool_calls->empty())
      final_candidate.reset();
    else if (visible && !after_injected)
      final_candidate = pending.size();
    // Must follow the choice above, which stored the size before this push as the index of `m`.
    if (visible) pending.push_back(&m);
    // The injected mark covers just the next assistant message, visible or not.
    after_injected = false;
  }
  close();
  return turns;
}

Result<std::vector<ShareFileCandidate>> collect_share_content(
    const fs::path& storage_root, const std::string& conversation_id,
    const ResolvedConversationWorkspace& workspace) {
  const fs::path conversation_folder = storage_root / "conversations" / conversation_id;
  auto generated = storage::file_store::list_latest_generated_files(storage_root, conversation_id);
  if (!generated) return fail(generated.error());
  auto uploads = storage::file_store::list_uploaded_files(storage_root, conversation_id);
  if (!uploads) return fail(uploads.error());
  auto messages = storage::file_store::load_conversation_messages(storage_root, conversation_id);
  if (!messages) return fail(messages.error());

  std::vector<ShareFileCandidate> all;
  for (const auto& e : *generated)
    all.push_back(build_share_file_candidate(e, "generated", true, conversation_folder,
                                             workspace.effective_workspace, workspace));
  for (const auto& e : *uploads)
    all.push_back(build_share_file_candidate(e, "upload", false, conversation_folder,
                                             workspace.effective_workspace, workspace));

  // Folders that cannot be made canonical are left out; with no root left, linked files are not
  // looked for at all.
  std::vector<fs::path> roots;
  for (const auto& folder : {workspace.effective_workspace, workspace.workspace_root,
                             workspace.default_folder, conversation_folder})
    if (auto c = canonical_folder(folder)) roots.push_back(*c);
  if (!roots.empty()) {
    for (const auto& m : *messages) {
      if (m.role != "assistant" || m.is_compact_summary.value_or(false) || !has_visible_content(m)) continue;
      for (const auto& image : extract_markdown_link_targets(storage::file_store::stored_message_text(m))) {
        auto path = resolve_artifact_link_file(image.target, roots);
        // A link must both resolve inside a root and pass the workspace's path rule.
        if (!path ||
            !is_share_path_allowed(workspace, *path, conversation_folder, workspace.effective_workspace))
          continue;
        if (auto c = linked_candidate(*path, m)) all.push_back(std::move(*c));
      }
    }
  }

  // Merge by path: a later candidate of a kept path lends its messages and is dropped.
  std::vector<ShareFileCandidate> merged;
  // List order decides which candidate survives: a generated file wins over an upload or a link to
  // the same path. A candidate without a local path is not merged here.
  for (auto& c : all) {
    auto kept = c.local_path
                    ? std::find_if(merged.begin(), merged.end(),
                                   [&](const ShareFileCandidate& k) { return k.local_path == c.local_path; })
                    : merged.end();
    if (kept == merged.end()) {
      merged.push_back(std::move(c));
      continue;
    }
    if (!kept->message_id) kept->message_id = c.message_id;
    for (const auto& id : c.message_ids)
      if (std::find(kept->message_ids.begin(), kept->message_ids.end(), id) == kept->message_ids.end())
        kept->message_ids.push_back(id);
  }
  std::vector<ShareFileCandidate> out;
  std::set<std::string> seen;
  // Catches equal ids that the path merge left apart; here the later candidate is dropped without
  // passing on its messages.
  for (auto& c : merged)
    if (seen.insert(c.candidate_id).second) out.push_back(std::move(c));
  // Being stable, the sort keeps the order generated, uploaded, linked among candidates that
  // compare equal.
  std::stable_sort(out.begin(), out.end(), compare_share_candidates);
  return out;
}

}  // namespace tarvo::sharing
