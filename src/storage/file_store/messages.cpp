#include "storage/file_store/messages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/legacy_shards.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

fs::path messages_jsonl_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "messages.jsonl";
}

fs::path snapshot_marker_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "messages.snapshot-current";
}

bool single_file_order_less(const StoredMessage& a, const StoredMessage& b) {
  // Comparing sequences only when both carry one is no order at all in a mixed log (a < c by sequence,
  // c < b and b < a by time); records without one, written before sequences existed, come first.
  if (a.sequence.has_value() != b.sequence.has_value()) return !a.sequence.has_value();
  if (a.sequence && *a.sequence != *b.sequence) return *a.sequence < *b.sequence;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

std::vector<StoredMessage> distinct_in_single_file_order(std::vector<StoredMessage> records) {
  // The last record of each id, at the place of its first. The ids are found through one open-addressing
  // table of record positions (no node per id, no copy of an id), and the records are moved down in place:
  // the k-th distinct id's last record lies at k or after it, past every place already filled.
  const std::size_t n = records.size();
  std::vector<std::size_t> first, chosen;
  first.reserve(n);
  chosen.reserve(n);
  {
    std::size_t capacity = 16;
    while (capacity < n * 2) capacity *= 2;
    std::vector<std::uint32_t> table(capacity, 0);  // 1 + the id's number in `first`; 0 = empty
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view id = records[i].id;
      std::size_t slot = hash(id) & (capacity - 1);
      for (;;) {
        const std::uint32_t held = table[slot];
        if (held == 0) {
          table[slot] = static_cast<std::uint32_t>(first.size() + 1);
          first.push_back(i);
          chosen.push_back(i);
          break;
        }
        if (records[first[held - 1]].id == id) {
          chosen[held - 1] = i;
          break;
        }
        slot = (slot + 1) & (capacity - 1);
      }
    }
  }
  auto less = [&records](std::size_t a, std::size_t b) {
    return single_file_order_less(records[a], records[b]);
  };
  // A log is nearly always written in order already.
  if (std::is_sorted(chosen.begin(), chosen.end(), less)) {
    for (std::size_t k = 0; k < chosen.size(); ++k)
      if (chosen[k] != k) records[k] = std::move(records[chosen[k]]);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(chosen.size()), records.end());
    return records;
  }
  // Otherwise the positions are sorted, by keys side by side, and every record is moved once.
  struct Key {
    std::uint64_t sequence;
    bool has_sequence;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(chosen.size());
  for (const std::size_t i : chosen)
    keys.push_back({records[i].sequence.value_or(0), records[i].sequence.has_value(), i});
  std::stable_sort(keys.begin(), keys.end(), [&records](const Key& a, const Key& b) {
    if (a.has_sequence != b.has_sequence) return !a.has_sequence;
    if (a.has_sequence && a.sequence != b.sequence) return a.sequence < b.sequence;
    return single_file_order_less(records[a.index], records[b.index]);
  });
  std::vector<StoredMessage> out;
  out.reserve(keys.size());
  for (const Key& key : keys) out.push_back(std::move(records[key.index]));
  return out;
}

StoreResult<std::vector<StoredMessage>> read_conversation_messages(const fs::path& root,
                                                                   std::string_view conversation_id) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error());
  auto records = read_jsonl_messages(messages_jsonl_path(root, *checked));
  if (!records) return fail(FileStoreError::io(records.error()));
  if (!records->empty()) return distinct_in_single_file_order(std::move(*records));
  if (metadata_readable(snapshot_marker_path(root, *checked))) return std::vector<StoredMessage>{};
  return read_legacy_messages(root, *checked);
}

bool stream_ordered_messages(const fs::path& root, std::string_view conversation_id,
                             const std::function<void(StoredMessage&&)>& on_message) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return false;
  // The order keys of the last message handed over, and every id seen, to tell at once when the log is not
  // already its own answer.
  bool in_order = true, any = false;
  StoredMessage last;  // only its order keys are kept
  boost::unordered_flat_set<std::string> seen;
  auto status = for_each_marked_line(messages_jsonl_path(root, *checked), [&](std::string_view json) {
    if (!in_order) return;
    auto value = from_json_text<StoredMessage>(json);
    // A malformed line is left to the whole read, which warns about it once.
    if (!value || (any && single_file_order_less(*value, last)) || !seen.insert(value->id).second) {
      in_order = false;
      return;
    }
    any = true;
    last.sequence = value->sequence;
    last.created_at = value->created_at;
    last.id = value->id;
    on_message(std::move(*value));
  });
  return status && in_order && any;
}

Result<std::vector<StoredMessage>> load_conversation_messages(const fs::path& root,
                                                              std::string_view conversation_id) {
  auto messages = read_conversation_messages(root, conversation_id);
  if (!messages) return fail(messages.error().to_error());
  return std::move(*messages);
}

namespace {

StoreResult<nlohmann::json> parse_content(std::string_view content) {
  auto value = parse_json(content);
  // Storing anything else in place of content that is not JSON would destroy the message.
  if (!value) return fail(FileStoreError::json(value.error()));
  return std::move(*value);
}

StoreResult<void> append_record(const fs::path& path, const StoredMessage& record) {
  if (auto appended = append_json_line(path, record); !appended)
    return fail(FileStoreError::io(appended.error()));
  return {};
}

StoreResult<void> update_message_locked(const fs::path& root, std::string_view message_id,
                                        std::string_view conversation_id, std::string_view content) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error());
  const fs::path single = messages_jsonl_path(root, *checked);
  if (metadata_readable(single)) {
    auto messages = read_conversation_messages(root, conversation_id);
    if (!messages) return fail(messages.error());
    auto found = std::find_if(messages->begin(), messages->end(),
                              [&](const StoredMessage& m) { return m.id == message_id; });
    if (found == messages->end())
      return fail(FileStoreError::not_found("Message not found: " + std::string(message_id)));
    auto value = parse_content(content);
    if (!value) return fail(value.error());
    found->content = std::move(*value);
    return append_record(single, *found);
  }

  const std::uint64_t n = read_current_shard_number(root, *checked);
  auto records = read_legacy_shard_records(root, *checked, n);
  auto found = std::find_if(records.rbegin(), records.rend(),
                            [&](const StoredMessage& m) { return m.id == message_id; });
  if (found == records.rend())
    return fail(FileStoreError::not_found("Message not found: " + std::string(message_id)));
  auto value = parse_content(content);
  if (!value) return fail(value.error());
  const std::string key = legacy_message_key(*found);
  std::uint32_t highest = 0;
  for (const auto& record : records)
    if (legacy_message_key(record) == key) highest = std::max(highest, record.rev.value_or(0));
  StoredMessage changed = *found;
  changed.content = std::move(*value);
  changed.rev = highest + 1;
  return append_record(legacy_shard_path(root, *checked, n), changed);
}

}  // namespace

Status FileStore::update_message(std::string_view message_id, std::string_view conversation_id,
                                 std::string_view content) {
  auto guard = writer_mutex_->lock("file store lock poisoned");
  if (!guard) return fail(guard.error());
  auto updated = update_message_locked(root_, message_id, conversation_id, content);
  if (!updated) return fail(updated.error().to_error());
  return {};
}

Status FileStore::insert_message(std::string_view message_id, std::string_view conversation_id,
                                 std::string_view role, std::string_view content_json,
                                 const std::optional<MessageError>& error) {
  return append_message_parts(message_id, conversation_id, role, content_json, error);
}

namespace {

// The compact text of a content; invalid UTF-8 in it is an error instead of a throw.
Result<std::string> content_text(const nlohmann::json& content) {
  try {
    return content.dump();
  } catch (const std::exception& e) {
    return fail(std::string("message content cannot be serialised: ") + e.what());
  }
}

}  // namespace

Status FileStore::rewrite_file_links_in_messages(std::string_view conversation_id,
                                                 const MessageContentRewrite& rewrite) {
  auto messages = load_conversation_messages(root_, conversation_id);
  if (!messages) return fail(messages.error());
  for (const auto& message : *messages) {
    nlohmann::json probe = message.content;
    if (!rewrite(probe)) continue;
    // The read above took no lock: the content that is rewritten and written is the one read now.
    auto guard = writer_mutex_->lock("file store lock poisoned");
    if (!guard) return fail(guard.error());
    auto fresh = read_conversation_messages(root_, conversation_id);
    if (!fresh) return fail(fresh.error().to_error());
    auto found = std::find_if(fresh->begin(), fresh->end(),
                              [&](const StoredMessage& m) { return m.id == message.id; });
    if (found == fresh->end()) return fail(Error("Message not found: " + message.id));
    nlohmann::json content = found->content;
    if (!rewrite(content)) continue;
    auto text = content_text(content);
    if (!text) return fail(text.error());
    if (auto updated = update_message_locked(root_, message.id, conversation_id, *text); !updated)
      return fail(updated.error().to_error());
  }
  return {};
}

}  // namespace tarvo::storage::file_store
