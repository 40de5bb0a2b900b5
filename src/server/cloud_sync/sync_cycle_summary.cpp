/*
 * Turns a finished run summary into JSON in two forms. sync_summary_value gives the full form with
 * its item lists and pending changes, and fails if any text in it is not valid UTF-8.
 * sync_cycle_diagnostic_counts gives a short form of the mode and numbers, without item keys,
 * names or texts, and makes no such check.
 */
#include "server/cloud_sync/sync_cycle_summary.h"

#include "common/unicode.h"

namespace tarvo::server::cloud_sync {

namespace {

// Descends through nested objects and arrays and stops at the first bad text. Object keys are
// checked as well as values; numbers, booleans and null pass.
bool texts_are_utf8(const nlohmann::json& value) {
  if (value.is_string()) return unicode::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (!unicode::is_valid_utf8(key) || !texts_are_utf8(member)) return false;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (!texts_are_utf8(element)) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> sync_summary_value(const SyncCycleSummary& summary) {
  nlohmann::json out = nlohmann::json::object();
  out["mode"] = summary.mode;
  out["scannedItemCount"] = summary.scanned_item_count;
  out["busyItemCount"] = summary.busy_item_count;
  out["uploadedItemCount"] = summary.uploaded_item_count;
  out["downloadedItemCount"] = summary.downloaded_item_count;
  out["deletedItemCount"] = summary.deleted_item_count;
  out["unchangedItemCount"] = summary.unchanged_item_count;
  out["conflictItemCount"] = summary.conflict_item_count;
  out["pendingItemCount"] = summary.pending_item_count;
  // Optional parts are left out when there is nothing to report, not written as null, so a reader
  // must expect the key to be absent. The item lists below follow the same rule when empty.
  if (summary.conflict_fingerprint) out["conflictFingerprint"] = *summary.conflict_fingerprint;
  if (summary.pending_changes) out["pendingChanges"] = *summary.pending_changes;
  out["deferred"] = summary.deferred;
  out["missingSpaceBytes"] = summary.missing_space_bytes;
  if (!summary.skipped_items.empty()) {
    nlohmann::json skipped = nlohmann::json::array();
    // nlohmann::json takes a braced list of pairs as an object only if each pair starts with a
    // string; otherwise it becomes an array. An empty item id is written as null, so the itemId
    // key is present in each entry.
    for (const auto& item : summary.skipped_items)
      skipped.push_back(
          {{"category", item.category},
           {"logicalKey", item.logical_key},
           {"itemId", item.item_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(item.item_id)},
           {"reason", item.reason},
           {"details", item.details}});
    out["skippedItems"] = std::move(skipped);
  }
  if (!summary.held_items.empty()) {
    nlohmann::json held = nlohmann::json::array();
    for (const auto& item : summary.held_items)
      held.push_back({{"category", item.category},
                      {"logicalKey", item.logical_key},
                      {"displayName", item.display_name},
                      {"reason", item.reason},
                      {"text", item.text}});
    out["heldItems"] = std::move(held);
  }
  if (!summary.waiting_items.empty()) {
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& item : summary.waiting_items)
      waiting.push_back({{"category", item.category},
                         {"logicalKey", item.logical_key},
                         {"displayName", item.display_name},
                         {"readyInSeconds", item.ready_in_seconds},
                         {"text", item.text}});
    out["waitingItems"] = std::move(waiting);
  }
  // Checked on the finished value, so that the pending changes and every item list are covered. By
  // default nlohmann::json throws when it serializes invalid UTF-8; failing here gives the caller
  // an ordinary error instead.
  if (!texts_are_utf8(out)) return fail("sync summary holds text that is not valid UTF-8");
  return out;
}

// The busy count sits among the pending reasons here, while the full form has it at the top level.
// It comes from the summary itself, the other four reasons from pending_reasons.
nlohmann::json sync_cycle_diagnostic_counts(const SyncCycleSummary& summary) {
  const auto& reasons = summary.pending_reasons;
  return nlohmann::json{{"mode", summary.mode},
                        {"scannedItemCount", summary.scanned_item_count},
                        {"uploadedItemCount", summary.uploaded_item_count},
                        {"downloadedItemCount", summary.downloaded_item_count},
                        {"deletedItemCount", summary.deleted_item_count},
                        {"conflictItemCount", summary.conflict_item_count},
                        {"pendingItemCount", summary.pending_item_count},
                        {"pendingReasons",
                         {{"ask", reasons.remote_changes_awaiting_confirmation},
                          {"stability", reasons.local_changes_not_stable},
                          {"busy", summary.busy_item_count},
                          {"outboundOnly", reasons.downloads_skipped_send_only},
                          {"conflict", reasons.held_by_conflict}}}};
}

}  // namespace tarvo::server::cloud_sync
