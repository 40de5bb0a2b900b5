/*
 * Turns the JSON messages a compaction produces into stored messages, appends them to the
 * conversation's log, and writes and reads the boundary records kept beside it.
 * persist_compact_messages converts one value at a time and hands each accepted one straight to
 * the store, so the log keeps the order of the input. The boundary functions do not go through
 * that conversion. Nothing is held between calls, and a store failure comes back as text that
 * starts with the operation that failed.
 */
#include "server/turn_host/compact_records.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "server/turn_host/log_target.h"
#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::turn_host {

namespace {
constexpr std::string_view kTarget = kChatRuntimeLogTarget;

// An absent, null, non-text or empty member all give nothing, so the caller's default applies to
// each of them alike.
std::optional<std::string> non_empty_text(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<storage::file_store::StoredMessage> compact_value_to_stored_message(const std::string& conversation_id,
                                                                                  const nlohmann::json& value,
                                                                                  const std::string& now) {
  if (!value.is_object()) return std::nullopt;
  auto role = value.find("role");
  if (role == value.end() || !role->is_string() || !value.contains("content")) return std::nullopt;

  storage::file_store::StoredMessage m;
  if (auto it = value.find("subtype"); it != value.end() && it->is_string()) m.subtype = it->get<std::string>();
  // A missing or non-boolean flag leaves the member unset instead of false; the label choice below
  // treats both the same.
  if (auto it = value.find("isCompactSummary"); it != value.end() && it->is_boolean())
    m.is_compact_summary = it->get<bool>();
  if (auto it = value.find("compactMetadata"); it != value.end() && !it->is_null()) m.compact_metadata = *it;

  if (auto id = non_empty_text(value, "id")) {
    m.id = *id;
  } else {
    // The subtype is tested before the summary flag: a value with subtype "compact_boundary" and
    // isCompactSummary true gets an id like "compact-boundary-<uuid>", not
    // "compact-summary-<uuid>".
    const char* label = m.subtype == "compact_boundary" ? "compact-boundary"
                        : m.is_compact_summary.value_or(false) ? "compact-summary"
                                                               : "compact-artifact";
    m.id = std::string(label) + "-" + new_uuid_v4_text();
  }
  m.conversation_id = conversation_id;
  m.role = role->get<std::string>();
  const auto& content = value.at("content");
  // Stored content is an object in every case: "hi" becomes {"text":"hi"}, and the array [1,2]
  // becomes {"text":"[1,2]"}. A null content passes the presence check above and is kept as the
  // text "null".
  if (content.is_object())
    m.content = content;
  else if (content.is_string())
    m.content = nlohmann::json{{"text", content}};
  else
    m.content = nlohmann::json{{"text", content.dump()}};
  m.created_at = non_empty_text(value, "createdAt").value_or(now);
  m.schema_version = 2;
  return m;
}

Status persist_compact_messages(storage::file_store::FileStore& store, const std::string& conversation_id,
                                const std::vector<nlohmann::json>& values) {
  for (const auto& value : values) {
    auto message = compact_value_to_stored_message(conversation_id, value,
                                                   format_rfc3339(std::chrono::system_clock::now()));
    if (!message) {
      TLOG_WARN(kTarget, "[persist_compact_messages] skipping malformed compact artifact conv={}", conversation_id);
      continue;
    }
    // Messages appended before a failure are not taken back. A repeated call starts again from the
    // first value, and values without an id then get new ids.
    if (auto st = store.append_message(*message); !st)
      return fail("Failed to persist compact transcript message: " + st.error().message());
  }
  return {};
}

Status persist_compact_boundary(storage::file_store::FileStore& store,
                                const storage::file_store::CompactBoundaryRecord& record) {
  if (auto st = storage::file_store::append_compact_boundary(store, record); !st)
    return fail("Failed to persist compact boundary: " + st.error().message());
  return {};
}

Result<std::optional<storage::file_store::CompactBoundaryRecord>> load_compact_boundary(
    const storage::file_store::FileStore& store, const std::string& conversation_id) {
  auto records = storage::file_store::read_compact_boundaries(store.root(), conversation_id);
  if (!records) return fail("Failed to load compact boundary: " + records.error().display());
  // No records is a success without a value, which keeps it distinct from a failed read.
  if (records->empty()) return std::optional<storage::file_store::CompactBoundaryRecord>{};
  return std::optional<storage::file_store::CompactBoundaryRecord>{records->back()};
}

}  // namespace tarvo::server::turn_host
