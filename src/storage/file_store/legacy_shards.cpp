/*
 * Reads a conversation's message log that is split over numbered shards, and can fold those shards
 * into one file. The read path takes the shard number from `_current`, gathers the records of the
 * shards up to it, keeps one record per key and sorts the result. Migration does not use that
 * number: it lists the folder itself, takes every file whose name parses as a shard, and deletes
 * them once the merged file is in place. The read path tolerates missing or unreadable shards,
 * while migration stops at the first one it cannot read.
 */
#include "storage/file_store/legacy_shards.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "common/digits.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/text_io.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShardPrefix = "messages.";
constexpr std::string_view kShardSuffix = ".jsonl";

std::optional<std::string_view> shard_number_text(std::string_view name) {
  // The length test keeps prefix and suffix from sharing a dot: they take 9 + 6 = 15 characters,
  // so the number's length below cannot wrap around. "messages.12.jsonl" has 17 and yields the 2
  // characters "12"; "messages..jsonl" yields an empty text, which is left to the number parser.
  if (name == "messages.jsonl" || name.size() < kShardPrefix.size() + kShardSuffix.size())
    return std::nullopt;
  if (!name.starts_with(kShardPrefix) || !name.ends_with(kShardSuffix)) return std::nullopt;
  return name.substr(kShardPrefix.size(), name.size() - kShardPrefix.size() - kShardSuffix.size());
}

// A read failure and bytes that are not UTF-8 give the same empty answer, so either one sends the
// `_current` lookup on to its temporary.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool legacy_order_less(const StoredMessage& a, const StoredMessage& b) {
  if (a.seq && b.seq) return *a.seq < *b.seq;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path legacy_shard_path(const fs::path& root, const ConversationId& conversation_id, std::uint64_t n) {
  return conversation_dir(root, conversation_id) / ("messages." + std::to_string(n) + ".jsonl");
}

std::uint64_t read_current_shard_number(const fs::path& root, const ConversationId& conversation_id) {
  const fs::path dir = conversation_dir(root, conversation_id);
  std::optional<std::string> text = read_text(dir / "_current");
  if (!text) {
    text = read_text(dir / "_current.tmp");
    if (text) {
      TLOG_WARN(kStoreLogTarget, "Recovered _current from .tmp for {}", conversation_id);
      (void)platform::replace_file(dir / "_current.tmp", dir / "_current");
    }
  }
  // The view must outlive the statement: trim a text that lives on, never a temporary.
  const std::string content = text.value_or(std::string());
  const std::string_view trimmed = unicode::trim(content);
  const auto colon = trimmed.find(':');
  // With neither file readable the content is empty, has no colon and ends here as 1. "3:120"
  // passes with 3, while "3" and "3:1:2" give 1.
  if (colon == std::string_view::npos || trimmed.find(':', colon + 1) != std::string_view::npos) return 1;
  const auto n = parse_unsigned<std::uint64_t>(trimmed.substr(0, colon));
  const auto m = parse_unsigned<std::uint64_t>(trimmed.substr(colon + 1));
  // The second number must parse too, although its value is not used.
  if (!n || !m) return 1;
  return *n;
}

std::optional<std::pair<std::uint32_t, fs::path>> parse_shard_file_name(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const auto number = shard_number_text(name);
  if (!number) return std::nullopt;
  const auto n = parse_unsigned<std::uint32_t>(*number);
  if (!n) return std::nullopt;
  return std::make_pair(*n, entry);
}

// The prefixes keep the two kinds of key apart: seq 5 and id "5" become "seq:5" and "id:5".
std::string legacy_message_key(const StoredMessage& message) {
  return message.seq ? "seq:" + std::to_string(*message.seq) : "id:" + message.id;
}

std::vector<StoredMessage> read_legacy_shard_records(const fs::path& root,
                                                     const ConversationId& conversation_id, std::uint64_t n) {
  // The shards named exactly as shard k of 1..n would be: the same files a walk over every k reads.
  std::vector<std::uint64_t> present;
  std::error_code ec;
  fs::directory_iterator it(conversation_dir(root, conversation_id), ec);
  // A folder that cannot be opened sets `ec`, so the loop does not run and the caller gets no
  // records.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto number = shard_number_text(name);
    if (!number) continue;
    const auto k = parse_unsigned<std::uint64_t>(*number);
    // The path is rebuilt from the number later, so only a name that survives the round trip
    // counts: "3" is taken, "+3" and "03" are not.
    if (k && *k >= 1 && *k <= n && std::to_string(*k) == *number) present.push_back(*k);
  }
  // Directory order is unspecified, and the sort is by number, so shard 10 comes after shard 2.
  std::sort(present.begin(), present.end());
  std::vector<StoredMessage> records;
  for (std::uint64_t k : present) {
    auto shard = read_jsonl_messages(legacy_shard_path(root, conversation_id, k));
    if (!shard) continue;
    records.insert(records.end(), std::make_move_iterator(shard->begin()),
                   std::make_move_iterator(shard->end()));
  }
  return records;
}

std::vector<StoredMessage> read_legacy_messages(const fs::path& root, const ConversationId& conversation_id) {
  auto records =
      read_legacy_shard_records(root, conversation_id, read_current_shard_number(root, conversation_id));
  std::vector<StoredMessage> out;
  out.reserve(records.size());
  // Maps each key to its index in `out`. A replacing record takes over the slot of the one it
  // replaces, so the indexes stay valid until the sort, after which the map is no longer used.
  std::unordered_map<std::string, std::size_t> position;
  for (auto& record : records) {
    std::string key = legacy_message_key(record);
    auto found = position.find(key);
    if (found == position.end()) {
      position.emplace(std::move(key), out.size());
      out.push_back(std::move(record));
      continue;
    }
    StoredMessage& kept = out[found->second];
    // Only a strictly greater revision replaces: on a tie the earlier record stays.
    if (record.rev && *record.rev > kept.rev.value_or(0)) kept = std::move(record);
  }
  std::stable_sort(out.begin(), out.end(), legacy_order_less);
  return out;
}

StoreResult<void> migrate_message_shards_to_single_file(const fs::path& root,
                                                        std::string_view conversation_id) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error());
  const fs::path dir = conversation_dir(root, *checked);
  std::vector<std::pair<std::uint32_t, fs::path>> shards;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto shard = parse_shard_file_name(it->path())) shards.push_back(std::move(*shard));
  }
  // Without shards nothing is touched, neither the single file nor `_current`, so a repeat after a
  // complete migration succeeds at once.
  if (shards.empty()) return {};
  std::stable_sort(shards.begin(), shards.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const fs::path target = messages_jsonl_path(root, *checked);
  std::string merged;
  // Lines already in the single file stay in front, as appending would have left them.
  if (auto existing = read_file_bytes(target)) {
    merged = std::move(*existing);
    // Without this line feed the first merged record would be glued to an unfinished last line.
    if (!merged.empty() && merged.back() != '\n') merged += '\n';
  } else if (!platform::is_not_found(existing.error())) {
    // Only a missing target counts as empty; after any other error, going on would replace a file
    // whose lines were not carried over.
    return fail(FileStoreError::io(existing.error()));
  }
  // Runs on across shard borders: shards holding 2 and 1 records are numbered 1, 2 and then 3.
  std::uint64_t k = 0;
  for (const auto& [n, path] : shards) {
    auto records = read_jsonl_messages(path);
    // Skipping the shard here would lose its records, since all listed shards are deleted at the
    // end.
    if (!records) return fail(FileStoreError::io(records.error()));
    for (auto& record : *records) {
      record.seq.reset();
      record.rev.reset();
      record.sequence = ++k;
      try {
        merged += stored_message_json(record);
      } catch (const std::exception& e) {
        return fail(FileStoreError::json(Error(e.what())));
      }
      merged += kCommitMarker;
      merged += '\n';
    }
  }

  const fs::path temp = with_appended_extension(target, "tmp");
  auto written = [&]() -> Status {
    auto file = platform::File::create_truncate(temp);
    if (!file) return fail(file.error());
    if (auto w = file->write_all(merged); !w) return w;
    // Synced before the rename, because the shards, the other copy of these records, are deleted
    // soon after.
    if (auto s = file->sync(); !s) return s;
    file->close();
    return platform::replace_file(temp, target);
  }();
  if (!written) {
    remove_ignoring_errors(temp);
    return fail(FileStoreError::io(written.error()));
  }
  // Reached only once the merged file has its final name. A failed deletion is ignored and the
  // call still reports success.
  for (const auto& shard : shards) remove_ignoring_errors(shard.second);
  remove_ignoring_errors(dir / "_current");
  remove_ignoring_errors(dir / "_current.tmp");
  return {};
}

}  // namespace tarvo::storage::file_store
