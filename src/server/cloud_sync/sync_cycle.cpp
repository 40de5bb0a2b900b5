/*
 * Runs one sync of an account as a single coroutine in which each stage can end the run early.
 * Consent and preferences decide whether to sync at all; the change listing and the options decide
 * between a probe, a held run and a full one; then the remote index, the local scan and the sync
 * state are turned into a work list for reconcile_items. The state is a local value until it moves
 * into the shared ReconcileRun, from which the final state and summary are taken back and saved.
 * Blocking file work mostly goes through run_blocking, as jobs that own copies of what they need.
 */
#include "server/cloud_sync/sync_cycle.h"
#include "common/not_signed_in.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/change_scoping.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/cycle_local_scan.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/reconcile_items.h"
#include "server/cloud_sync/remote_listing.h"
#include "server/cloud_sync/sync_bookkeeping.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/diagnostics/legal_consent_client.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync {

namespace cs = cloud_storage;
using nlohmann::json;

namespace {

// Labels attached to errors, so that a failure tells which step of the cycle it came from.
constexpr std::string_view kStageSession = "cloud_sync_stage=session_capture";
constexpr std::string_view kStageConsent = "cloud_sync_stage=consent_status";
constexpr std::string_view kStagePreferencesLoad = "cloud_sync_stage=preferences_load";
constexpr std::string_view kStagePreferencesDecode = "cloud_sync_stage=preferences_decode";
constexpr std::string_view kStageChangesDecode = "cloud_sync_stage=changes_decode";
constexpr std::string_view kStageDeviceTouch = "cloud_sync_stage=device_touch";
constexpr std::string_view kStageLocalScan = "cloud_sync_stage=local_scan";
constexpr std::string_view kStageDiskSpacePlan = "cloud_sync_stage=disk_space_plan";
constexpr std::string_view kStageDiskSpaceCheck = "cloud_sync_stage=disk_space_check";

// The consent source a cycle falls back on when its context brings none.
class LegalConsentStatus final : public ConsentStatusSource {
 public:
  explicit LegalConsentStatus(std::shared_ptr<auth::AuthManager> auth) : auth_(std::move(auth)) {}
  // Asked for the session's account, under its keys: a switch since the cycle began sends nothing.
  async::Task<cs::CloudResult<json>> consent_status(cs::CloudStorageSession session) override {
    co_return co_await diagnostics::legal_consent_request(auth_, net::HttpMethod::get,
                                                          "cloud_storage_consent/status", std::nullopt, {},
                                                          std::make_pair(session.tenant_id, session.user_id));
  }

 private:
  std::shared_ptr<auth::AuthManager> auth_;
};

cs::CloudError plain(Error error) { return cs::CloudError::from(std::move(error)); }

// POST devices/touch with {}; its answer names nothing the cycle reads, but it is an answer of the service.
async::Task<cs::CloudResult<void>> touch_device(cs::CloudStorageSession session, AccountGuard guard) {
  // The session is a by-value parameter of this coroutine, so it stays alive across the await
  // whatever the caller does with its own.
  auto touched = co_await cs::send_cloud_storage_request(session, net::HttpMethod::post, "devices/touch",
                                                         json::object());
  if (!touched) co_return tl::unexpected(staged_cloud_error(kStageDeviceTouch, std::move(touched.error())));
  if (auto shape = cs::check_object_or_empty(*touched, "POST devices/touch"); !shape)
    co_return tl::unexpected(staged_cloud_error(kStageDeviceTouch, std::move(shape.error())));
  // The account may have changed while the request was under way, so success is reported only if
  // the guard still holds.
  if (auto current = ensure_account_current(guard); !current)
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  co_return cs::CloudResult<void>{};
}

// Wraps a plain Error as the failed result of any T, for steps that do not report a CloudError
// themselves.
template <class T>
cs::CloudResult<T> failed(Error error) {
  return tl::unexpected(plain(std::move(error)));
}

}  // namespace

std::shared_ptr<ConsentStatusSource> legal_consent_status_source(std::shared_ptr<auth::AuthManager> auth) {
  return std::make_shared<LegalConsentStatus>(std::move(auth));
}

// The cycle also starts its held and final summaries from this one and fills in the counts, so the
// mode passed need not be "off".
SyncCycleSummary off_sync_summary(std::string mode) {
  SyncCycleSummary summary;
  summary.mode = std::move(mode);
  return summary;
}

async::Task<cs::CloudResult<SyncCycleSummary>> cloud_sync_cycle(SyncCycleContext context,
                                                                SyncCycleOptions options) {
  // Taken before the account is looked up: a cycle that waited here works for the account active
  // when its turn comes, unless the caller fixed one. It stays held through every return below, so
  // two cycles never work on the state file at once.
  auto sync_lock = co_await cloud_sync_lock().lock();
  // Account scope and its check.
  AccountGuard guard{context.storage, 0, 0, 0};
  // A caller's scope brings its own generation, so a cycle queued before an account switch is
  // measured against the account it was meant for, not the one active now.
  if (options.account_scope) {
    guard.tenant_id = options.account_scope->tenant_id;
    guard.user_id = options.account_scope->user_id;
    guard.generation = options.account_scope->generation;
  } else {
    auto key = require_signed_in_user(context.storage->current_user_key());
    if (!key) co_return failed<SyncCycleSummary>(key.error());
    guard.tenant_id = key->tenant_id;
    guard.user_id = key->user_id;
    guard.generation = context.storage->scope_generation();
  }
  // Repeated after awaits, because the account can change while the coroutine is suspended. It
  // refers to the guard in this frame and must stay here; jobs for a worker copy the guard
  // instead.
  auto check = [&guard]() -> cs::CloudResult<void> {
    if (auto current = ensure_account_current(guard); !current) return failed<void>(current.error());
    return {};
  };
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  clear_lease_heartbeats_on_account_switch(guard.generation);

  // The session of the guard's account, not of whoever is signed in by now.
  auto session = co_await cs::cloud_storage_session_for(context.auth, guard.tenant_id, guard.user_id);
  // This one failure is reported as a change of account, under the account stage, instead of as a
  // failed session capture.
  if (!session && session.error().text() == cs::kAccountChangedText)
    co_return failed<SyncCycleSummary>(
        staged_error(kStageAccountGeneration, Error(std::string(kSyncTaskAccountText))));
  if (!session) co_return tl::unexpected(staged_cloud_error(kStageSession, std::move(session.error())));
  if (auto c = check(); !c) co_return tl::unexpected(c.error());

  auto consent_source = context.consent ? context.consent : legal_consent_status_source(context.auth);
  auto consent = co_await consent_source->consent_status(*session);
  if (!consent) co_return tl::unexpected(staged_cloud_error(kStageConsent, std::move(consent.error())));
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  // Only an answer that says what the consent is decides it: a garbled one is no "declined".
  if (auto shape =
          cs::check_answer(*consent, "GET cloud_storage_consent/status", {{"status", cs::AnswerType::text}});
      !shape)
    co_return tl::unexpected(staged_cloud_error(kStageConsent, std::move(shape.error())));
  // Any other status text ends the run as a success with mode "off", before preferences are
  // requested or anything is stored.
  if ((*consent)["status"] != "accepted") co_return off_sync_summary("off");

  auto remote_preferences =
      co_await cs::send_cloud_storage_request(*session, net::HttpMethod::get, "preferences", std::nullopt);
  if (!remote_preferences)
    co_return tl::unexpected(
        staged_cloud_error(kStagePreferencesLoad, std::move(remote_preferences.error())));
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  // Read before it is stored: preferences the cycle cannot read never replace the ones kept here.
  auto preferences = preferences_from_cloud_answer(*remote_preferences);
  if (!preferences)
    co_return tl::unexpected(staged_cloud_error(
        kStagePreferencesDecode,
        cs::unreadable_answer_of("GET preferences", preferences.error().full_text(), *remote_preferences)));
  // The answer is stored as it was received, not in its parsed form. Both it and the guard are
  // copied, so the job holds no reference into this frame.
  auto commit = [guard, value = *remote_preferences] {
    return commit_sync_preferences_if_account_current(guard, value);
  };
  auto committed = co_await async::run_blocking(std::move(commit));
  if (!committed) co_return failed<SyncCycleSummary>(committed.error());
  const storage::UserPaths paths = *committed;
  // Looked at only after the commit, so that preferences which turn sync off are kept locally too.
  if (preferences->mode == "off") co_return off_sync_summary(preferences->mode);

  const auto state_path = sync_state_file(paths.user_root);
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto read_state = [state_path] { return read_sync_state_for_update(state_path); };
  auto read = co_await async::run_blocking(std::move(read_state));
  // A state that exists and cannot be read is not taken for the empty one: the cycle writes it back.
  if (!read) co_return failed<SyncCycleSummary>(staged_error(kStageLocalStorage, read.error()));
  SyncState state = std::move(*read);
  const std::unordered_set<std::string> selected(preferences->selected_types.begin(),
                                                 preferences->selected_types.end());

  // In "ask" mode changes from the cloud wait for confirmation, unless the caller forces them
  // through.
  const bool ask_hold = preferences->mode == "ask" && !options.force_apply;
  // A remote-only run under the hold has nothing it may apply, so it becomes a probe. With mode
  // "ask" and remote_only alone both flags are true; adding force_apply makes both false.
  const bool probe = options.probe_only || (options.remote_only && ask_hold);
  auto list = [&]() -> async::Task<cs::CloudResult<json>> {
    // With a cursor of "40" and an ignored revision of "45" the listing starts from "45". The
    // lambda reads the state by reference, so it may be called only while the state is still in
    // this frame.
    std::optional<std::string> start = later_revision(state.change_cursor, state.ignored_revision);
    auto listing = co_await load_remote_changes(*session, std::move(start));
    if (!listing) co_return tl::unexpected(listing.error());
    if (auto c = check(); !c) co_return tl::unexpected(c.error());
    co_return scope_change_set(std::move(*listing), selected, state);
  };
  std::optional<json> listing;
  std::uint64_t pending = 0;
  std::optional<json> pending_listing;
  // Probes and held runs report the pending count, so they need the listing now. For other runs
  // pending stays 0 and the listing is loaded further down.
  if (options.probe_only || ask_hold) {
    auto listed = co_await list();
    if (!listed) co_return tl::unexpected(listed.error());
    listing = std::move(*listed);
    pending = pending_change_count(listing, state.ignored_revision).value_or(0);
    // Only a hold hands out the changes themselves; a probe without one reports just their number.
    if (ask_hold && pending != 0) pending_listing = listing;
  }
  auto device_touch = [&]() -> async::Task<cs::CloudResult<void>> {
    // Goes by the state as read: an account with no synced items here sends no touch on these
    // early exits.
    if (state.items.empty()) co_return cs::CloudResult<void>{};
    co_return co_await touch_device(*session, guard);
  };
  // Reads pending and pending_listing when it is called, so it must run after the block above has
  // set them.
  auto held_summary = [&](bool deferred) {
    SyncCycleSummary summary = off_sync_summary(preferences->mode);
    summary.pending_item_count = pending;
    summary.pending_reasons.remote_changes_awaiting_confirmation = pending;
    summary.pending_changes = pending_listing;
    summary.deferred = deferred;
    return summary;
  };
  // Ends before the inventory, the local scan and any write of the state file. The summary is
  // deferred for a requested probe, but not for a remote-only run that the hold turned into one.
  if (probe) {
    auto touched = co_await device_touch();
    if (!touched) co_return tl::unexpected(touched.error());
    co_return held_summary(options.probe_only);
  }
  if (!listing) {
    auto listed = co_await list();
    if (!listed) co_return tl::unexpected(listed.error());
    listing = std::move(*listed);
  }
  // No ignored revision is passed here, so this number can differ from pending, which was counted
  // against it.
  const std::uint64_t changed = pending_change_count(listing, std::nullopt).value_or(0);
  // With nothing listed a remote-only run is finished. A full run goes on, because local changes
  // may still have to be sent.
  if (changed == 0 && options.remote_only) {
    auto touched = co_await device_touch();
    if (!touched) co_return tl::unexpected(touched.error());
    co_return held_summary(false);
  }
  if (!can_apply_remote_now()) {
    SyncCycleSummary summary = held_summary(true);
    // pending is 0 for a run that neither probes nor holds, even when changes are listed. With
    // pending 0 and changed 3 the summary reports 3.
    summary.pending_item_count = std::max(pending, changed);
    co_return summary;
  }

  // The remote view: the full inventory, or the listing's own items for a remote-only run.
  std::vector<RemoteItem> remote_items;
  const bool complete = !options.remote_only;
  // A full run compares both sides completely and needs every remote item. A remote-only run loads
  // the inventory only when the change set calls for it, and otherwise works from the listing
  // alone.
  if (complete || change_set_needs_inventory(*listing)) {
    auto inventory = co_await load_remote_inventory(*session);
    if (!inventory) co_return tl::unexpected(inventory.error());
    remote_items = std::move(*inventory);
  }
  if (!complete) {
    auto items = listing->find("items");
    if (items != listing->end()) {
      auto decoded = remote_items_from_json(*items);
      if (!decoded)
        co_return tl::unexpected(staged_cloud_error(
            kStageChangesDecode,
            cs::CloudError::unreadable_answer("answer of GET changes: " + decoded.error().full_text())));
      // Added behind any inventory loaded above, so an item found in both is in the vector twice
      // when the index is built, the listing's copy last.
      for (auto& item : *decoded) remote_items.push_back(std::move(item));
    }
  }
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  const RemoteIndex index = build_remote_index(remote_items, selected);
  const auto deleted =
      collect_text_set(listing->contains("deletedItemIds") ? &(*listing)["deletedItemIds"] : nullptr);
  const auto settled = reconcile_pending_cloud_deletes(state, index, deleted, complete, selected);
  // Saved at once instead of with the final state, so that an error or an early end later in the
  // cycle does not lose what was settled. The job takes a copy of the state, as this frame goes on
  // using its own.
  if (settled.changed) {
    auto write = [guard, keys = settled.removed_keys, state_path, state] {
      return commit_sync_state_and_base_if_account_current(guard, keys, state_path, state);
    };
    auto written = co_await async::run_blocking(std::move(write));
    if (!written) co_return failed<SyncCycleSummary>(written.error());
  }
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  if (!context.storage->require_paths())
    co_return failed<SyncCycleSummary>(staged_error(kStageLocalStorage, Error(kNotSignedInText)));

  // The local side, on a worker: the scan of every selected category, then the space the downloads need.
  std::set<std::string> busy_keys = collect_busy_resource_keys();
  // Conversations a run is working on are left alone like those a client reports busy.
  {
    // The block limits how long the apply lock is held: the ids are copied into busy_keys, and the
    // scan then runs without it.
    auto lock = guard.apply_lock;
    auto held = co_await lock->mutex.lock();
    for (const SyncItemKind* kind : sync_item_kinds())
      if (kind->held_by_runs)
        for (const auto& id : lock->held_conversation_ids) busy_keys.insert(state_key(kind->category, id));
  }
  CycleScanInput scan_input{paths.home_root, paths.user_root, context.storage->file_store(), index, state,
                            selected,        busy_keys};
  auto scan_job = [input = std::move(scan_input)] { return scan_local_side(input); };
  auto scanned = co_await async::run_blocking(std::move(scan_job));
  if (!scanned) co_return failed<SyncCycleSummary>(staged_error(kStageLocalScan, scanned.error()));
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  // Cloud copies of skills that have no place here wait as held keys, each counted pending, the run deferred.
  std::set<std::string> managed_copies;
  {
    const std::map<std::string, RemoteItem> ordered(index.begin(), index.end());
    for (auto& key :
         projects::collect_malformed_skill_copy_keys({paths.home_root, paths.user_root}, ordered)) {
      // Copies outside the ids asked for, and those the scan excluded, are neither held nor
      // counted. index.at throws for an unknown key, so the collector must return only keys from
      // the map it was given.
      if (options.item_ids && !options.item_ids->contains(index.at(key).id)) continue;
      if (scanned->excluded_keys.contains(key)) continue;
      scanned->scan.held_keys.insert(key);
      // The last use of the key, and so the only one that may move it; held_keys above takes a
      // copy.
      managed_copies.insert(std::move(key));
    }
  }
  SyncCycleSummary summary = off_sync_summary(preferences->mode);
  summary.scanned_item_count = scanned->local_map.size();
  // Held copies come on top of the listed changes: 2 pending changes and 1 held copy give 3.
  summary.pending_item_count = pending + managed_copies.size();
  // If the flag is still set at the end, advance_change_cursor does nothing, and a later run
  // starts from the same cursor.
  if (!managed_copies.empty()) summary.deferred = true;
  summary.pending_changes = pending_listing;
  // Item by item, in the work list's order.
  WorkListOptions work_options;
  // Only a remote-only run sets retained, from the keys that the listed changes and deletions
  // touch.
  if (options.remote_only) {
    const auto touched = keys_touched_by_changes(index, state, deleted);
    work_options.retained = std::set<std::string>(touched.begin(), touched.end());
  }
  work_options.item_ids = options.item_ids;
  // Shared with reconcile_items, which works on this object; the state and the summary are read
  // back from it afterwards.
  auto run = std::make_shared<ReconcileRun>();
  run->session = *session;
  run->guard = guard;
  run->paths = UserScopePaths{paths.home_root, paths.user_root};
  run->state_path = state_path;
  run->store = context.storage->file_store();
  run->selected = std::set<std::string>(selected.begin(), selected.end());
  // The scan result moves into the run here, so everything below has to read run->view and no
  // longer scanned.
  run->view = std::move(*scanned);
  run->remote = index;
  run->summary = std::move(summary);
  run->now_ms = static_cast<std::uint64_t>(now_unix_millis());
  run->force = options.force_apply;
  run->prompt = options.idle_full;
  run->outbound_only = options.outbound_only;
  run->ids_given = options.item_ids.has_value();
  run->ask_hold = ask_hold;
  run->busy_keys = std::move(busy_keys);
  run->managed_copy_keys = std::move(managed_copies);
  run->retain_deleted_ids = collect_text_set(
      listing->contains("retainLocalDeletedItemIds") ? &(*listing)["retainLocalDeletedItemIds"] : nullptr);
  std::vector<std::string> work_list = build_work_list(run->view, index, state, selected, work_options);
  // Under the hold only keys with something to send stay in the list, while changes from the cloud
  // wait for confirmation.
  if (ask_hold) {
    auto confirmed = keys_with_outbound_work(run->view, index, state, std::move(work_list), paths.user_root);
    if (!confirmed) co_return failed<SyncCycleSummary>(confirmed.error());
    work_list = std::move(*confirmed);
  }
  // The space the work list's downloads need; too little defers the whole cycle before any transfer.
  if (!options.outbound_only) {
    auto plan = plan_disk_space(run->view, index, state, work_list, context.storage->file_store()->root(),
                                paths.user_root);
    if (!plan) co_return failed<SyncCycleSummary>(staged_error(kStageDiskSpacePlan, plan.error()));
    auto missing = missing_disk_bytes(*plan, paths.user_root);
    if (!missing) co_return failed<SyncCycleSummary>(staged_error(kStageDiskSpaceCheck, missing.error()));
    // A shortage is a successful result, not an error: the summary carries the missing bytes and
    // deferred. The cursor has not moved, but pending deletes settled earlier are already on disk.
    if (*missing > 0) {
      SyncCycleSummary deferred = std::move(run->summary);
      deferred.deferred = true;
      deferred.missing_space_bytes = *missing;
      co_return deferred;
    }
  }
  // From here run->state is the only valid state. The list and device_touch lambdas still refer to
  // the moved-from one and must not be called any more.
  run->state = std::move(state);
  auto reconciled = co_await reconcile_items(run, std::move(work_list));
  if (!reconciled) co_return tl::unexpected(std::move(reconciled.error()));

  // The end: the cursor, the conflict fingerprint, the state and the device touch.
  if (auto c = check(); !c) co_return tl::unexpected(c.error());
  SyncState& final_state = run->state;
  summary = std::move(run->summary);
  // Under the hold the cursor stays where it is, so that unconfirmed changes are listed again by a
  // later run.
  if (!ask_hold) {
    // Without a latestRevision text the cursor keeps its value, though advance_change_cursor may
    // still empty the applied deleted ids.
    const std::string* latest = json_text_member(*listing, "latestRevision");
    advance_change_cursor(final_state, latest != nullptr ? std::optional<std::string>(*latest) : std::nullopt,
                          options.item_ids.has_value(), change_page_settled(*listing, final_state),
                          summary.deferred);
  }
  // A run limited to given ids leaves other changes of the page open. They are counted again
  // against the final state, and the result replaces the earlier pending count and changes instead
  // of adding to them.
  if (options.item_ids) {
    json rest = rebase_change_set(*listing, final_state);
    const std::uint64_t left = pending_change_count(rest, std::nullopt).value_or(0);
    summary.pending_item_count = left;
    summary.pending_changes = left != 0 ? std::optional<json>(std::move(rest)) : std::nullopt;
  }
  // Called once, after the last conflict is recorded: it empties the keys, and a second call would
  // have none left to hash.
  finalize_conflict_fingerprint(summary);
  // final_state is a reference, but capturing it by value copies the whole state, so the worker
  // does not depend on the run object.
  auto write_final = [guard, state_path, final_state] {
    return commit_sync_state_if_account_current(guard, state_path, final_state);
  };
  auto written = co_await async::run_blocking(std::move(write_final));
  if (!written) co_return failed<SyncCycleSummary>(written.error());
  const bool transferred =
      summary.uploaded_item_count + summary.downloaded_item_count + summary.deleted_item_count != 0;
  // Unlike device_touch, this also counts remote items and transfers, so a first sync that began
  // with an empty state touches the device too. The state is already saved, and a failed touch
  // makes the cycle report an error without undoing that.
  if (!index.empty() || !final_state.items.empty() || transferred) {
    auto touched = co_await touch_device(*session, guard);
    if (!touched) co_return tl::unexpected(touched.error());
  }
  co_return summary;
}

}  // namespace tarvo::server::cloud_sync
