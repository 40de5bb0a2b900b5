#include "server/cloud_sync/reconcile_items.h"

#include "server/cloud_storage/cloud_answer.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "common/sha256.h"
#include "logging/logging.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_storage/cloud_download.h"
#include "server/cloud_sync/apply_gate.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/content_merge.h"
#include "server/cloud_sync/item_commit.h"
#include "server/cloud_sync/legacy_retirement.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/merge_decisions.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/cloud_sync/remote_listing.h"
#include "server/cloud_sync/sync_base.h"
#include "server/cloud_sync/sync_bookkeeping.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/sync_reporting.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync {

namespace cs = cloud_storage;
using Run = std::shared_ptr<ReconcileRun>;
using Step = async::Task<cs::CloudResult<void>>;

namespace {

constexpr std::size_t kLegacyBucketLimit = 64;
constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";
constexpr std::string_view kLocalChangedDuringSyncText = "同步期间本地内容已变化，云端更新已延后应用";

struct DownloadCleanup {
  std::optional<std::filesystem::path> path;
  ~DownloadCleanup() {
    std::error_code ec;
    if (path) std::filesystem::remove(*path, ec);
  }
};

cs::CloudResult<void> done() { return {}; }

cs::CloudResult<void> failed(Error error) { return tl::unexpected(cs::CloudError::from(std::move(error))); }

void hold_busy(ReconcileRun& run) {
  ++run.summary.busy_item_count;
  ++run.summary.pending_item_count;
  run.summary.deferred = true;
}
void hold_unstable(ReconcileRun& run) {
  ++run.summary.pending_item_count;
  ++run.summary.pending_reasons.local_changes_not_stable;
}
void hold_outbound(ReconcileRun& run) {
  ++run.summary.pending_item_count;
  ++run.summary.pending_reasons.downloads_skipped_send_only;
  run.summary.deferred = true;
}
void hold_conflict(ReconcileRun& run) {
  ++run.summary.pending_item_count;
  ++run.summary.pending_reasons.held_by_conflict;
}
// A hold that lasts until the user acts is named in the summary, so the page can say what stays here.
void name_held(ReconcileRun& run, const std::string& key, std::string display_name, std::string reason,
               std::string text) {
  const auto category = item_key_category(key);
  const std::string logical_key = key.size() > category.size() ? key.substr(category.size() + 1) : "";
  run.summary.held_items.push_back(HeldSyncItem{std::string(category), logical_key, std::move(display_name),
                                                std::move(reason), std::move(text)});
}
// What a kind is called where the page says an item of it waits.
std::string_view waiting_kind_name(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr && !kind->label.empty() ? kind->label : std::string_view("文件");
}

// A change held for its settle time is named with the time left, so the page can say when it will go.
void name_waiting(ReconcileRun& run, const std::string& key, bool deletion) {
  const auto category = item_key_category(key);
  const std::string logical_key = key.size() > category.size() ? key.substr(category.size() + 1) : "";
  std::uint64_t left_ms = stability_window_ms(category);
  if (const auto pending = run.state.pending_uploads.find(key); pending != run.state.pending_uploads.end()) {
    const std::uint64_t quiet =
        run.now_ms > pending->second.stable_since_at_ms ? run.now_ms - pending->second.stable_since_at_ms : 0;
    left_ms = quiet < left_ms ? left_ms - quiet : 0;
  }
  const std::uint64_t seconds = (left_ms + 999) / 1000;
  const std::uint64_t minutes = std::max<std::uint64_t>(1, (seconds + 59) / 60);
  std::string display_name;
  if (const auto local = run.view.local_map.find(key); local != run.view.local_map.end())
    display_name = local->second.display_name;
  std::string text = std::string(waiting_kind_name(category)) + (deletion ? "刚删除" : "刚改过") + "，约 " +
                     std::to_string(minutes) + " 分钟后" + (deletion ? "在云端删除" : "上传");
  run.summary.waiting_items.push_back(
      WaitingSyncItem{std::string(category), logical_key, std::move(display_name), seconds, std::move(text)});
}

// The cloud's memory storage is full: the item waits, its pending upload and request id kept.
void hold_bucket_limit(ReconcileRun& run, const std::string& key) {
  record_sync_conflict(run.summary, "memory-bucket-limit:" + key);
  hold_conflict(run);
  run.summary.deferred = true;
  name_held(run, key, "", "memory-bucket-limit", "云端记忆空间已满，这条记忆暂未上传");
}

// Whether the local change (as its fingerprint) has held still long enough to act on; when not, the item is
// held as unstable.
bool settled(ReconcileRun& run, const std::string& key, const std::string& fingerprint,
             std::uint64_t changed_at_ms = 0) {
  if (pending_upload_ready(run.state, key, fingerprint, run.now_ms, run.force, run.prompt, changed_at_ms))
    return true;
  hold_unstable(run);
  name_waiting(run, key, fingerprint == kDeletedFingerprint);
  return false;
}

// The local item as it stands, whatever cloud item it would go over.
bool settled(ReconcileRun& run, const std::string& key, const LocalSyncItem& local) {
  // A file-backed item's wait counts from when it changed on disk, also before this process started.
  const auto changed = run.view.changed_at_ms.find(key);
  return settled(run, key, upload_descriptor_fingerprint(local, local.content_sha256, std::nullopt, std::nullopt),
                 changed != run.view.changed_at_ms.end() ? changed->second : 0);
}

// The revision of the key this device last synchronised: the base an upload over the cloud item names.
std::optional<std::string> synced_revision(const ReconcileRun& run, const std::string& key) {
  if (const auto synced = run.state.items.find(key); synced != run.state.items.end())
    return synced->second.revision;
  return std::nullopt;
}

// The items the item belongs to (a generated file's conversation), as item keys.
std::vector<std::string> relationship_keys(const LocalSyncItem* local, const RemoteItem* remote) {
  std::set<std::string> keys;
  const SyncItemKind* local_kind = local != nullptr ? find_sync_item_kind(local->category) : nullptr;
  const SyncItemKind* remote_kind = remote != nullptr ? find_sync_item_kind(remote->category) : nullptr;
  if (local_kind != nullptr && local_kind->related_keys != nullptr)
    local_kind->related_keys(local, remote, keys);
  if (remote_kind != nullptr && remote_kind != local_kind && remote_kind->related_keys != nullptr)
    remote_kind->related_keys(local, remote, keys);
  return {keys.begin(), keys.end()};
}

// Whether the item may be worked on now (no lock taken); when not, it is held as busy. Only an account
// switch is an error.
cs::CloudResult<bool> idle(ReconcileRun& run, const std::string& key,
                           const std::vector<std::string>& related) {
  auto allowed = local_apply_allowed(run.guard, key, related);
  if (!allowed) return tl::unexpected(cs::CloudError::from(allowed.error()));
  if (!*allowed) hold_busy(run);
  return *allowed;
}

// The cloud version installed the way a download is (skill packages unpacked) and recorded as synced.
Status install_downloaded(ReconcileRun& run, const std::string& key, const RemoteItem& remote,
                          const cs::DownloadedItemContent& content) {
  auto hash = install_cloud_skill_dir(*run.store, run.paths, remote, content);
  if (!hash) return fail(hash.error());
  return commit_downloaded_bytes(run.paths, run.state, key, remote, content, *hash);
}

// A guarded local commit on a worker: the action changes the run's state, which is then written.
template <class Action>
async::Task<cs::CloudResult<void>> commit(Run run, Action action) {
  auto job = [run, action = std::move(action)]() mutable -> Status {
    return guarded_sync_commit(run->guard, [&](const storage::UserScope&) -> Status {
      if (auto acted = action(*run); !acted) return acted;
      return write_sync_state(run->state_path, run->state);
    });
  };
  auto written = co_await async::run_blocking(std::move(job));
  if (!written) co_return failed(written.error());
  co_return done();
}

// The commit of an item admitted by the apply gate, the apply lock held until it is written. False when the
// gate refused: the item is held as busy and nothing is written.
template <class Action>
async::Task<cs::CloudResult<bool>> admitted_commit(Run run, std::string key, std::vector<std::string> related,
                                                   Action action) {
  auto slot = co_await acquire_local_apply_slot(run->guard, key, related);
  if (!slot) co_return tl::unexpected(cs::CloudError::from(slot.error()));
  if (!*slot) {
    hold_busy(*run);
    co_return false;
  }
  auto committed = co_await commit(run, std::move(action));
  if (!committed) co_return tl::unexpected(std::move(committed.error()));
  co_return true;
}

async::Task<cs::CloudResult<void>> write_state(Run run) {
  auto job = [run] { return commit_sync_state_if_account_current(run->guard, run->state_path, run->state); };
  auto written = co_await async::run_blocking(std::move(job));
  if (!written) co_return failed(written.error());
  co_return done();
}

// The local item of the key scanned again still hashes as the scan saw it (absent: still absent).
async::Task<cs::CloudResult<void>> recheck(Run run, std::string key, std::optional<std::string> expected) {
  auto job = [run, key, expected] {
    return confirm_local_unchanged(*run->store, run->paths.data_home, run->paths.user_root, key, expected);
  };
  auto same = co_await async::run_blocking(std::move(job));
  if (!same) co_return failed(same.error());
  co_return done();
}

struct SentVersion {
  RemoteItem uploaded;
  std::optional<RemoteItem> copy;  // the cloud kept the upload as a copy of its own
};

// The local version sent: request id for this target written to the state first, the upload, the
// preserved-copy test and the claim. None when the item is held (memory full, or busy now).
async::Task<cs::CloudResult<std::optional<SentVersion>>> send_local_version(
    Run run, std::string key, LocalSyncItem local, std::optional<std::string> item_id,
    std::optional<std::string> base) {
  ReconcileRun& r = *run;
  auto request_id = upload_request_id(
      r.state, key, upload_descriptor_fingerprint(local, local.content_sha256, item_id, base));
  if (!request_id) co_return tl::unexpected(cs::CloudError::from(request_id.error()));
  if (auto written = co_await write_state(run); !written)
    co_return tl::unexpected(std::move(written.error()));
  auto answer = co_await upload_item(r.session, r.guard, local, *request_id, item_id, base);
  if (!answer) {
    if (!is_memory_bucket_limit_error(answer.error())) co_return tl::unexpected(std::move(answer.error()));
    hold_bucket_limit(r, key);
    co_return std::nullopt;
  }
  auto preserved = check_preserved_copy(*answer, local.logical_key);
  if (!preserved) co_return tl::unexpected(cs::CloudError::from(preserved.error()));
  co_return SentVersion{answer->item, *preserved};
}

// Under the commit: the local item moves to the copy the cloud preserved; the keys it touched are done.
Status move_to_preserved_copy(ReconcileRun& run, const std::string& key, const LocalSyncItem& local,
                              const RemoteItem& copy) {
  // A copy that would land on the item's own file would take the place of what it preserves.
  if (local.local_path) {
    auto placed = projects::file_item_target({run.paths.data_home, run.paths.user_root}, copy);
    if (placed && placed->lexically_normal() == local.local_path->lexically_normal())
      return fail(std::string(kPreservedWithoutKeyText));
  }
  auto dropped = apply_downloaded_item(*run.store, run.paths, run.state, key, local, copy);
  if (!dropped) return fail(dropped.error());
  for (auto& other : *dropped) run.handled.insert(std::move(other));
  run.handled.insert(state_key(copy.category, copy.logical_key));
  return {};
}

// The cloud version that takes the item's place here when the cloud keeps the upload as a copy of its own.
struct CloudVersion {
  RemoteItem remote;
  cs::DownloadedItemContent content;
};

// The local version sent and committed: the upload becomes the item's synced record, or, when the cloud
// kept it as a copy of its own, the local item moves to that copy (the cloud version, if given, installed
// in its place) and the copy is recorded as a conflict.
Step send_version(Run run, std::string key, LocalSyncItem local, std::optional<std::string> item_id,
                  std::optional<std::string> base, std::vector<std::string> related,
                  std::optional<CloudVersion> cloud) {
  ReconcileRun& r = *run;
  auto sent = co_await send_local_version(run, key, local, item_id, base);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  if (!*sent) co_return done();
  const RemoteItem uploaded = (*sent)->uploaded;
  const std::optional<RemoteItem> copy = (*sent)->copy;
  // The cloud version's content moves into the commit; its item is named again in the conflict. (A plain
  // assignment: g++ 12 miscompiles conditional temporaries inside coroutines.)
  std::optional<RemoteItem> remote;
  if (cloud) remote = cloud->remote;
  auto action = [key, local, uploaded, copy, cloud = std::move(cloud)](ReconcileRun& run) -> Status {
    if (copy) {
      if (auto moved = move_to_preserved_copy(run, key, local, *copy); !moved) return moved;
      if (cloud)
        if (auto installed = install_downloaded(run, key, cloud->remote, cloud->content); !installed)
          return installed;
    } else if (auto committed = commit_downloaded_file(run.paths, run.state, key, uploaded, local);
               !committed) {
      return committed;
    }
    run.state.pending_uploads.erase(key);
    return {};
  };
  auto admitted = co_await admitted_commit(run, key, related, std::move(action));
  if (!admitted) co_return tl::unexpected(std::move(admitted.error()));
  if (!*admitted) co_return done();
  ++r.summary.uploaded_item_count;
  if (copy) {
    if (remote) {
      ++r.summary.downloaded_item_count;
      record_sync_conflict(r.summary, "merge-preserved:" + key + ":" + remote->id + ":" + remote->revision +
                                          ":" + remote->content_sha256 + ":" + local.content_sha256);
    } else {
      record_sync_conflict(r.summary, "upload-preserved:" + key + ":" + copy->id + ":" + copy->revision +
                                          ":" + copy->content_sha256);
    }
    cloud_sync_wakeup().notify_one();
  }
  co_return done();
}

Step upload_path(Run run, std::string key, LocalSyncItem local, std::optional<RemoteItem> target) {
  ReconcileRun& r = *run;
  if (!settled(r, key, local)) co_return done();
  const auto related = relationship_keys(&local, target ? &*target : nullptr);
  auto free_now = idle(r, key, related);
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return done();
  std::optional<std::string> item_id;
  std::optional<std::string> base;
  if (target) {
    item_id = target->id;
    // The base is what this device last synchronised; without one the cloud keeps both versions.
    base = synced_revision(r, key);
  }
  // Named, not a converted temporary of the co_await (g++ 12 destroys those twice).
  std::optional<CloudVersion> no_cloud_version;
  co_return co_await send_version(run, key, std::move(local), std::move(item_id), std::move(base), related,
                                  std::move(no_cloud_version));
}

Step install_download(Run run, std::string key, RemoteItem remote, cs::DownloadedItemContent content,
                      std::vector<std::string> related) {
  auto action = [key, remote, downloaded = std::move(content)](ReconcileRun& run) -> Status {
    if (auto installed = install_downloaded(run, key, remote, downloaded); !installed) return installed;
    run.state.pending_uploads.erase(key);
    return {};
  };
  auto admitted = co_await admitted_commit(run, key, related, std::move(action));
  if (!admitted) co_return tl::unexpected(std::move(admitted.error()));
  if (!*admitted) co_return done();
  ++run->summary.downloaded_item_count;
  co_return done();
}

async::Task<void> abandon_upload(cs::CloudStorageSession session, std::string upload_id) {
  (void)co_await cs::send_cloud_storage_request(session, net::HttpMethod::del, "uploads/" + upload_id,
                                                std::nullopt);
}

std::optional<std::string> bytes_within_limit(const LocalSyncItem& local, std::uint64_t limit) {
  if (!local.local_path) {
    if (local.content.size() > limit) return std::nullopt;
    return local.content;
  }
  return read_file_within_limit(*local.local_path, limit);
}

std::optional<std::string> bytes_within_limit(const cs::DownloadedItemContent& content, std::uint64_t limit) {
  if (const auto* bytes = std::get_if<cs::DownloadedBytes>(&content)) {
    if (bytes->bytes.size() > limit) return std::nullopt;
    return bytes->bytes;
  }
  return read_file_within_limit(std::get<cs::DownloadedPath>(content).path, limit);
}

}  // namespace

std::string merge_init_body(const LocalSyncItem& merged, const RemoteItem& remote,
                            const std::string& request_id) {
  const nlohmann::json descriptor =
      upload_descriptor(merged, merged.content_sha256, remote.id, remote.revision);
  nlohmann::ordered_json body;
  body["clientRequestId"] = request_id;
  for (const char* name :
       {"item", "category", "logicalKey", "originalLogicalKey", "copyKind", "parentCategory",
        "parentLogicalKey", "legacyContentSha256", "sourceMessageId", "artifactId", "originType",
        "displayName", "baseRevision", "contentSha256", "sizeBytes", "chunkCount"})
    body[name] = descriptor.at(name);
  return body.dump();
}

namespace {

// Sends the merged bytes as a merge of the remote item: init (a "completed" answer ends it there),
// chunks, then the merge commit. Answers the remote item the merge produced.
async::Task<cs::CloudResult<RemoteItem>> send_merge(Run run, LocalSyncItem merged, RemoteItem remote,
                                                    std::string request_id) {
  ReconcileRun& r = *run;
  auto init = co_await cs::send_cloud_storage_json_text(r.session, net::HttpMethod::post, "uploads/init",
                                                        merge_init_body(merged, remote, request_id));
  if (!init) co_return tl::unexpected(staged_cloud_error(kStageMergeInit, std::move(init.error())));
  if (auto current = ensure_account_current(r.guard); !current)
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  if (auto shape = cs::check_answer(*init, "POST uploads/init",
                                    {{"id", cs::AnswerType::text}, {"status", cs::AnswerType::text, false}});
      !shape)
    co_return tl::unexpected(staged_cloud_error(kStageMergeInitResponse, std::move(shape.error())));
  const std::string* status = json_text_member(*init, "status");
  if (status != nullptr && *status == "completed") {
    const auto completion = init->find("completion");
    if (completion == init->end() || completion->is_null())
      co_return tl::unexpected(staged_cloud_error(
          kStageMergeInitResponse,
          cs::unreadable_answer_of("POST uploads/init", "云端未返回已完成合并的回执", *init)));
    auto decoded = upload_response_from_json(*completion);
    if (!decoded)
      co_return tl::unexpected(staged_cloud_error(
          kStageMergeInitResponse,
          cs::unreadable_answer_of("POST uploads/init", decoded.error().full_text(), *init)));
    co_return decoded->item;
  }
  const std::string* id = json_text_member(*init, "id");
  const std::string upload_id = *id;
  std::optional<ExpectedContent> expected = ExpectedContent{merged.size_bytes, merged.content_sha256};
  auto chunks = co_await upload_content_chunks(r.session, r.guard, upload_id, merged, std::move(expected));
  if (!chunks) {
    co_await abandon_upload(r.session, upload_id);
    co_return tl::unexpected(staged_cloud_error(kStageMergeUploadChunk, std::move(chunks.error())));
  }
  if (auto current = ensure_account_current(r.guard); !current) {
    co_await abandon_upload(r.session, upload_id);
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  }
  nlohmann::json commit_body{{"itemId", remote.id},
                             {"baseRevision", remote.revision},
                             {"mergedUploadId", upload_id},
                             {"contributingDeviceIds", remote.contributing_device_ids}};
  auto committed = co_await cs::send_cloud_storage_request(r.session, net::HttpMethod::post, "sync/merge",
                                                           std::move(commit_body));
  if (!committed) {
    co_await abandon_upload(r.session, upload_id);
    co_return tl::unexpected(staged_cloud_error(kStageMergeCommit, std::move(committed.error())));
  }
  if (committed->is_object() && committed->contains("item") && !(*committed)["item"].is_null()) {
    auto item = remote_item_from_json((*committed)["item"]);
    if (!item)
      co_return tl::unexpected(staged_cloud_error(
          kStageMergeCommitResponse,
          cs::unreadable_answer_of("POST sync/merge",
                                   "云端返回的合并 item 格式无效: " + item.error().full_text(), *committed)));
    co_return std::move(*item);
  }
  if (auto shape = cs::check_answer(*committed, "POST sync/merge", {{"revision", cs::AnswerType::text}});
      !shape)
    co_return tl::unexpected(staged_cloud_error(kStageMergeCommitResponse, std::move(shape.error())));
  const std::string* revision = json_text_member(*committed, "revision");
  RemoteItem next = remote;
  next.revision = *revision;
  next.content_sha256 = merged.content_sha256;
  next.size_bytes = merged.size_bytes;
  if (committed->contains("contributingDeviceIds") && (*committed)["contributingDeviceIds"].is_array())
    next.contributing_device_ids = (*committed)["contributingDeviceIds"].get<std::vector<std::string>>();
  co_return next;
}

// Combined: the merge is sent and the merged bytes become the local item and its base.
Step merge_outcome(Run run, std::string key, LocalSyncItem local, RemoteItem remote,
                   cs::DownloadedItemContent content, std::string merged_bytes) {
  ReconcileRun& r = *run;
  const auto related = relationship_keys(&local, &remote);
  auto free_now = idle(r, key, related);
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return done();
  LocalSyncItem merged = local;
  merged.local_path.reset();
  merged.content_sha256 = sha256_hex(merged_bytes);
  merged.size_bytes = merged_bytes.size();
  merged.content = merged_bytes;
  auto request_id = upload_request_id(
      r.state, key, upload_descriptor_fingerprint(merged, merged.content_sha256, remote.id, remote.revision));
  if (!request_id) co_return failed(request_id.error());
  if (auto written = co_await write_state(run); !written) co_return written;
  auto next = co_await send_merge(run, merged, remote, *request_id);
  if (!next) {
    if (!is_memory_bucket_limit_error(next.error())) co_return tl::unexpected(std::move(next.error()));
    hold_bucket_limit(r, key);
    co_return done();
  }
  const bool cloud_version = merged.content_sha256 == remote.content_sha256;
  auto action = [key, remote = *next, cloud_version, content = std::move(content),
                 bytes = std::move(merged_bytes)](ReconcileRun& run) -> Status {
    if (cloud_version) {
      // The cloud's own bytes: installed the way a download is (skill packages unpacked).
      if (auto installed = install_downloaded(run, key, remote, content); !installed) return installed;
    } else {
      auto hash = apply_remote_item(*run.store, run.paths, remote, bytes);
      if (!hash) return fail(hash.error());
      if (auto based = write_sync_base(run.paths.user_root, run.state, key, remote, bytes, *hash); !based)
        return based;
    }
    run.state.pending_uploads.erase(key);
    return {};
  };
  auto admitted = co_await admitted_commit(run, key, related, std::move(action));
  if (!admitted) co_return tl::unexpected(std::move(admitted.error()));
  if (!*admitted) co_return done();
  ++r.summary.uploaded_item_count;
  ++r.summary.downloaded_item_count;
  co_return done();
}

// Not combinable: the local version goes up (the cloud keeps it as a copy of its own) and the cloud
// version takes the item's place here.
Step conflict_outcome(Run run, std::string key, LocalSyncItem local, RemoteItem remote,
                      cs::DownloadedItemContent content) {
  ReconcileRun& r = *run;
  const auto related = relationship_keys(&local, &remote);
  auto free_now = idle(r, key, related);
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return done();
  auto base = synced_revision(r, key);
  std::optional<std::string> item_id = remote.id;
  // Named, not a temporary of the co_await (g++ 12 destroys those twice).
  std::optional<CloudVersion> cloud_version = CloudVersion{std::move(remote), std::move(content)};
  co_return co_await send_version(run, key, std::move(local), std::move(item_id), std::move(base), related,
                                  std::move(cloud_version));
}

// The downloaded cloud version against the local one and their base: the cloud version when only the
// cloud changed, a combination when both changed and they combine, else the conflict outcome.
Step combine(Run run, std::string key, LocalSyncItem local, RemoteItem remote,
             cs::DownloadedItemContent content, bool local_unchanged) {
  const std::uint64_t limit = merge_limit(local.category);
  // Only the cloud changed: its version is installed as it came. Sending it back as a merge would echo
  // the cloud's own bytes to the cloud (an upload of what was just downloaded) for nothing.
  if (local_unchanged)
    co_return co_await install_download(run, key, remote, std::move(content),
                                        relationship_keys(&local, &remote));
  std::optional<std::string> merged;
  if (local.size_bytes <= limit) {
    auto base = read_file_within_limit(sync_base_path(run->paths.user_root, key), limit);
    auto mine = bytes_within_limit(local, limit);
    auto theirs = bytes_within_limit(content, limit);
    if (base && mine && theirs) merged = merge_item_content(*base, *mine, *theirs);
  }
  if (!merged) co_return co_await conflict_outcome(run, key, local, remote, std::move(content));
  co_return co_await merge_outcome(run, key, local, remote, std::move(content), std::move(*merged));
}

// The cloud version taken in: downloaded, the local side re-checked, installed and recorded.
// What follows a download over a local copy: a plain install (metadata only), the cloud version through
// the merge commit (only the cloud changed), or a real merge.
enum class AfterDownload { install, cloud_version, merge };

Step download_path(Run run, std::string key, RemoteItem remote, std::optional<LocalSyncItem> local,
                   AfterDownload after) {
  ReconcileRun& r = *run;
  if (r.outbound_only) {
    hold_outbound(r);
    co_return done();
  }
  if (local) {
    // A local copy that is still changing is not overwritten.
    if (!settled(r, key, *local)) co_return done();
    if (auto written = co_await write_state(run); !written) co_return written;
  } else {
    r.state.pending_uploads.erase(key);
  }
  auto content = co_await cs::download_item_content(remote, r.session, r.paths.user_root);
  if (!content) co_return tl::unexpected(std::move(content.error()));
  // The downloaded file is only a carrier: once the item is installed (or held) it goes.
  const DownloadCleanup cleanup{
      std::get_if<cs::DownloadedPath>(&*content) != nullptr
          ? std::optional<std::filesystem::path>(std::get<cs::DownloadedPath>(*content).path)
          : std::nullopt};
  if (local)
    if (auto same = co_await recheck(run, key, local->content_sha256); !same) co_return same;
  const auto related = relationship_keys(local ? &*local : nullptr, &remote);
  auto free_now = idle(r, key, related);
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return done();
  if (local && after != AfterDownload::install)
    co_return co_await combine(run, key, *local, remote, std::move(*content),
                               after == AfterDownload::cloud_version);
  co_return co_await install_download(run, key, remote, std::move(*content), related);
}

// Local and cloud content agree: the pair is recorded (unless the record already says exactly that).
Step record_unchanged(Run run, std::string key, RemoteItem remote, LocalSyncItem local) {
  ReconcileRun& r = *run;
  r.state.pending_uploads.erase(key);
  const auto synced = r.state.items.find(key);
  if (synced == r.state.items.end() || !(synced->second == synced_item_from(remote, local.content_sha256))) {
    auto action = [key, remote, local](ReconcileRun& run) {
      return commit_downloaded_file(run.paths, run.state, key, remote, local);
    };
    if (auto committed = co_await commit(run, std::move(action)); !committed) co_return committed;
  }
  ++r.summary.unchanged_item_count;
  co_return done();
}

Step both_sides(Run run, std::string key, LocalSyncItem local, RemoteItem remote) {
  ReconcileRun& r = *run;
  const SyncedItem* synced = nullptr;
  if (auto found = r.state.items.find(key); found != r.state.items.end()) synced = &found->second;
  const bool content_same = local.content_sha256 == remote.content_sha256;
  const bool meta_same = synced == nullptr || synced_matches_remote_meta(*synced, remote);
  const bool relation_changed = relationship_worth_upload(local, remote, synced);
  const bool name_changed = !is_conflict_or_restore_copy(remote) && local.display_name != remote.display_name;
  // A conversation file whose only news is the cloud's relationship data takes it over without a download.
  const bool artifact_same = synced != nullptr && artifact_relationship_refresh_only(local, remote, *synced);
  if (content_same && (artifact_same || meta_same) && !relation_changed && !name_changed)
    co_return co_await record_unchanged(run, key, remote, local);
  const bool local_changed =
      relation_changed || name_changed || local_changed_since_sync(synced, remote, local.content_sha256);
  const bool remote_changed = synced != nullptr ? synced->revision != remote.revision : !content_same;
  if (!local_changed && !remote_changed) {
    if (meta_same) {
      r.state.pending_uploads.erase(key);
      ++r.summary.unchanged_item_count;
      co_return done();
    }
    co_return co_await download_path(run, key, remote, local, AfterDownload::install);
  }
  if (local_changed && remote.has_conflict && effective_copy_kind(remote) == "conflict") {
    // An edit of a conflict copy stays on this device until the conflict is settled in the cloud.
    hold_conflict(r);
    name_held(r, key, local.display_name, "conflict-copy",
              "这是一份冲突保留副本，在本机的修改不会同步；请先在「云端存储 → 冲突」中处理这个冲突");
    co_return done();
  }
  if (!remote_changed) co_return co_await upload_path(run, key, local, remote);
  co_return co_await download_path(run, key, remote, local,
                                   local_changed ? AfterDownload::merge : AfterDownload::cloud_version);
}

Step deleted_in_cloud(Run run, std::string key, LocalSyncItem local, SyncedItem synced) {
  ReconcileRun& r = *run;
  if (r.retain_deleted_ids.contains(synced.item_id)) {
    auto action = [key, id = synced.item_id](ReconcileRun& run) -> Status {
      forget_item_state(run.state, key);
      if (run.ids_given) record_applied_deleted_item_id(run.state, id);
      remove_cloud_base_snapshot(run.paths.user_root, key);
      return {};
    };
    if (auto committed = co_await commit(run, std::move(action)); !committed) co_return committed;
    ++r.summary.deleted_item_count;
    co_return done();
  }
  if (local.content_sha256 != synced.local_content_sha256.value_or(synced.content_sha256))
    co_return co_await upload_path(run, key, local, std::nullopt);
  if (r.outbound_only) {
    hold_outbound(r);
    co_return done();
  }
  r.state.pending_uploads.erase(key);
  if (auto same = co_await recheck(run, key, local.content_sha256); !same) co_return same;
  const auto related = relationship_keys(&local, nullptr);
  auto action = [key, local, id = synced.item_id](ReconcileRun& run) -> Status {
    if (auto removed = apply_remote_deletion(*run.store, run.paths, local, false); !removed) return removed;
    run.state.items.erase(key);
    if (run.ids_given) record_applied_deleted_item_id(run.state, id);
    remove_cloud_base_snapshot(run.paths.user_root, key);
    return {};
  };
  auto admitted = co_await admitted_commit(run, key, related, std::move(action));
  if (!admitted) co_return tl::unexpected(std::move(admitted.error()));
  if (!*admitted) co_return done();
  ++r.summary.deleted_item_count;
  co_return done();
}

// A legacy item waits until what replaces it is in sync.
void hold_for_replacement(ReconcileRun& run) {
  ++run.summary.pending_item_count;
  run.summary.deferred = true;
}

std::string legacy_conflict_key(std::string_view prefix, const std::string& key, const RemoteItem& remote) {
  return std::string(prefix) + key + ":" + remote.id + ":" + remote.revision + ":" + remote.content_sha256;
}

// What became of a cloud item of an older client's layout: a legacy memory that the scan mapped to current
// keys, or a single file of a skill folder. Not such an item; an item whose replacement is not in sync yet;
// one whose replacement does not carry its content (a conflict text); or one that may go from the cloud as a
// migration to the named replacement key.
struct LegacyOutcome {
  enum class Kind { not_legacy, wait, conflict, migrate } kind = Kind::not_legacy;
  std::string text;  // the conflict text, or the replacement key of a migration
  std::string_view stage;
};

async::Task<cs::CloudResult<LegacyOutcome>> legacy_outcome(Run run, std::string key, RemoteItem remote) {
  using Kind = LegacyOutcome::Kind;
  ReconcileRun& r = *run;
  const LocalIndex& local = r.view.local_map;
  if (const auto found = r.view.scan.legacy_migrations.find(key);
      found != r.view.scan.legacy_migrations.end()) {
    const auto entry = migration_entry_of(found->second);
    if (!entry || !entry->replacement_keys || entry->replacement_keys->empty()) co_return LegacyOutcome{};
    for (const auto& replacing : *entry->replacement_keys)
      if (!item_in_clean_sync(replacing, r.state, local, r.remote))
        co_return LegacyOutcome{Kind::wait, {}, kStageLegacyMemoryDelete};
    if (!migration_replacement_verified(*entry, local, r.remote, remote.content_sha256))
      co_return LegacyOutcome{Kind::conflict, legacy_conflict_key("legacy-memory:", key, remote),
                              kStageLegacyMemoryDelete};
    co_return LegacyOutcome{Kind::migrate, entry->replacement_keys->front(), kStageLegacyMemoryDelete};
  }
  auto target = nested_skill_item_target(r.paths.user_root, remote);
  if (!target) co_return tl::unexpected(cs::CloudError::from(target.error()));
  if (skill_folder_absent(*target, local, r.remote)) co_return LegacyOutcome{};
  if (!item_in_clean_sync((*target)->folder_key, r.state, local, r.remote))
    co_return LegacyOutcome{Kind::wait, {}, kStageLegacySkillDelete};
  auto job = [path = (*target)->local_path, hash = remote.content_sha256] {
    return local_file_has_sha256(path, hash);
  };
  auto same = co_await async::run_blocking(std::move(job));
  if (!same) co_return tl::unexpected(cs::CloudError::from(same.error()));
  if (!*same)
    co_return LegacyOutcome{Kind::conflict, legacy_conflict_key("legacy-skill:", key, remote),
                            kStageLegacySkillDelete};
  co_return LegacyOutcome{Kind::migrate, (*target)->folder_key, kStageLegacySkillDelete};
}

// The legacy outcomes that hold the item, counted; true when the item was held.
bool hold_legacy(ReconcileRun& run, const LegacyOutcome& outcome) {
  switch (outcome.kind) {
    case LegacyOutcome::Kind::wait:
      hold_for_replacement(run);
      return true;
    case LegacyOutcome::Kind::conflict:
      record_sync_conflict(run.summary, outcome.text);
      hold_conflict(run);
      return true;
    default:
      return false;
  }
}

Step deleted_locally(Run run, std::string key, RemoteItem remote, SyncedItem synced) {
  ReconcileRun& r = *run;
  // A legacy item replaced here by a migration leaves the cloud as that migration, naming its replacement.
  auto legacy = co_await legacy_outcome(run, key, remote);
  if (!legacy) co_return tl::unexpected(std::move(legacy.error()));
  if (hold_legacy(r, *legacy)) co_return done();
  const bool migration = legacy->kind == LegacyOutcome::Kind::migrate;
  if (!settled(r, key, std::string(kDeletedFingerprint))) co_return done();
  auto free_now = idle(r, key, relationship_keys(nullptr, &remote));
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return done();
  if (auto written = co_await write_state(run); !written) co_return written;
  if (auto absent = co_await recheck(run, key, std::nullopt); !absent) co_return absent;
  if (auto current = ensure_account_current(r.guard); !current) co_return failed(current.error());
  std::string path = remote_delete_path(remote.id, synced.revision);
  if (migration) {
    auto migrated = migration_delete_path(remote, legacy->text, r.state);
    if (!migrated)
      co_return tl::unexpected(
          staged_cloud_error(kStageRemoteDelete, cs::CloudError::from(migrated.error())));
    path = std::move(*migrated);
  }
  auto deleted = co_await cs::send_cloud_storage_request(r.session, net::HttpMethod::del, path, std::nullopt);
  if (!deleted && deleted.error().gateway && deleted.error().gateway->status == 409 && !migration) {
    // The cloud refuses a delete over a base it has moved past: its edit is newer than what was deleted
    // here, so the edit comes back (the race is named), and the item is in sync again.
    record_sync_conflict(
        r.summary, "delete-race:" + key + ":" + remote.id + ":" + remote.revision + ":" + synced.revision);
    r.state.pending_uploads.erase(key);
    if (remote.revision != synced.revision)
      co_return co_await download_path(run, key, remote, std::nullopt, AfterDownload::install);
    // Moved on after this cycle listed it: the next cycle takes the newer edit.
    hold_conflict(r);
    r.summary.deferred = true;
    co_return done();
  }
  if (!deleted) co_return tl::unexpected(staged_cloud_error(kStageRemoteDelete, std::move(deleted.error())));
  if (!migration && remote.revision != synced.revision)
    record_sync_conflict(
        r.summary, "delete-race:" + key + ":" + remote.id + ":" + remote.revision + ":" + synced.revision);
  auto action = [key, id = remote.id](ReconcileRun& run) -> Status {
    run.state.items.erase(key);
    run.state.pending_uploads.erase(key);
    if (run.ask_hold) record_applied_deleted_item_id(run.state, id);
    remove_cloud_base_snapshot(run.paths.user_root, key);
    return {};
  };
  if (auto committed = co_await commit(run, std::move(action)); !committed) co_return committed;
  ++r.summary.deleted_item_count;
  co_return done();
}

// A legacy cloud item with nothing of it here and no record: deleted from the cloud as a migration once
// its replacement is in sync and is known to carry its content; otherwise it waits or stays as a conflict.
// False when the item is no such legacy item.
async::Task<cs::CloudResult<bool>> retire_legacy_item(Run run, std::string key, RemoteItem remote) {
  ReconcileRun& r = *run;
  auto legacy = co_await legacy_outcome(run, key, remote);
  if (!legacy) co_return tl::unexpected(std::move(legacy.error()));
  if (legacy->kind == LegacyOutcome::Kind::not_legacy) co_return false;
  if (hold_legacy(r, *legacy)) co_return true;
  auto free_now = idle(r, key, relationship_keys(nullptr, &remote));
  if (!free_now) co_return tl::unexpected(std::move(free_now.error()));
  if (!*free_now) co_return true;
  if (auto absent = co_await recheck(run, key, std::nullopt); !absent)
    co_return tl::unexpected(std::move(absent.error()));
  if (auto current = ensure_account_current(r.guard); !current)
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  auto path = migration_delete_path(remote, legacy->text, r.state);
  if (!path) co_return tl::unexpected(staged_cloud_error(legacy->stage, cs::CloudError::from(path.error())));
  auto deleted =
      co_await cs::send_cloud_storage_request(r.session, net::HttpMethod::del, *path, std::nullopt);
  if (!deleted) co_return tl::unexpected(staged_cloud_error(legacy->stage, std::move(deleted.error())));
  auto action = [key, id = remote.id](ReconcileRun& run) -> Status {
    run.state.pending_uploads.erase(key);
    if (run.ask_hold) record_applied_deleted_item_id(run.state, id);
    remove_cloud_base_snapshot(run.paths.user_root, key);
    return {};
  };
  if (auto committed = co_await commit(run, std::move(action)); !committed)
    co_return tl::unexpected(std::move(committed.error()));
  ++r.summary.deleted_item_count;
  co_return true;
}

Step reconcile_key(Run run, std::string key) {
  ReconcileRun& r = *run;
  // A key the scan left out for now (a busy conversation and its files) is not a local deletion.
  if (r.view.scan.skipped_keys.contains(key) && !r.view.local_map.contains(key)) {
    hold_busy(r);
    co_return done();
  }
  if (r.view.scan.held_keys.contains(key)) {
    const auto migration = r.view.scan.legacy_migrations.find(key);
    if (migration != r.view.scan.legacy_migrations.end() &&
        std::holds_alternative<LegacyMemoryHeldBack>(migration->second)) {
      record_sync_conflict(r.summary, "ambiguous-memory-migration:" + key);
      hold_conflict(r);
      r.summary.deferred = true;
      name_held(r, key, "", "ambiguous-memory-migration", "这条旧记忆对应多个项目，暂未迁移");
    } else if (r.busy_keys.contains(key)) {
      hold_busy(r);
    } else if (!r.managed_copy_keys.contains(key)) {
      ++r.summary.unchanged_item_count;
    }
    co_return done();
  }
  const auto local = r.view.local_map.find(key);
  const auto remote = r.remote.find(key);
  if (local != r.view.local_map.end() && remote != r.remote.end() && local->second.legacy_memory_bucket &&
      !is_legacy_memory_project_item(remote->second, *local->second.legacy_memory_bucket)) {
    // The cloud item already belongs to too many legacy projects to take one more.
    std::set<std::string> buckets(remote->second.legacy_memory_buckets.begin(),
                                  remote->second.legacy_memory_buckets.end());
    if (remote->second.parent_category == "legacy-memory-project" && remote->second.parent_logical_key)
      buckets.insert(*remote->second.parent_logical_key);
    if (buckets.size() >= kLegacyBucketLimit) {
      hold_bucket_limit(r, key);
      co_return done();
    }
  }
  const auto synced = r.state.items.find(key);
  const bool has_local = local != r.view.local_map.end();
  const bool has_remote = remote != r.remote.end();
  const bool has_state = synced != r.state.items.end();
  if (!has_local && has_remote && !has_state) {
    auto retired = co_await retire_legacy_item(run, key, remote->second);
    if (!retired) co_return tl::unexpected(std::move(retired.error()));
    if (*retired) co_return done();
  }
  if (has_local && has_remote) co_return co_await both_sides(run, key, local->second, remote->second);
  if (has_local && !has_state) co_return co_await upload_path(run, key, local->second, std::nullopt);
  if (has_local) co_return co_await deleted_in_cloud(run, key, local->second, synced->second);
  if (has_remote && !has_state)
    co_return co_await download_path(run, key, remote->second, std::nullopt, AfterDownload::install);
  if (has_remote) co_return co_await deleted_locally(run, key, remote->second, synced->second);
  if (has_state) {
    auto job = [run, key] {
      return commit_item_entry_removal_if_account_current(run->guard, run->state, key, run->ids_given,
                                                          run->state.items.at(key).item_id);
    };
    auto removed = co_await async::run_blocking(std::move(job));
    if (!removed) co_return failed(removed.error());
    co_return done();
  }
  r.state.pending_uploads.erase(key);
  co_return done();
}

}  // namespace

std::vector<std::string> build_work_list(const CycleLocalView& view, const RemoteIndex& remote,
                                         const SyncState& state,
                                         const std::unordered_set<std::string>& selected,
                                         const WorkListOptions& options) {
  std::set<std::string> keys;
  for (const auto& [key, item] : view.local_map) keys.insert(key);
  for (const auto& [key, item] : remote) keys.insert(key);
  keys.insert(view.scan.held_keys.begin(), view.scan.held_keys.end());
  auto selected_key = [&](const std::string& key) {
    return selected.contains(std::string(item_key_category(key)));
  };
  for (const auto& [key, item] : state.items)
    if (selected_key(key)) keys.insert(key);
  for (const auto& [key, pending] : state.pending_uploads)
    if (selected_key(key)) keys.insert(key);
  std::vector<std::string> list;
  for (const auto& key : keys) {
    if (options.retained && !options.retained->contains(key)) continue;
    if (options.item_ids) {
      std::optional<std::string> id;
      if (auto found = remote.find(key); found != remote.end()) {
        id = found->second.id;
      } else if (auto synced = state.items.find(key); synced != state.items.end()) {
        id = synced->second.item_id;
      }
      if (!id || !options.item_ids->contains(*id)) continue;
    }
    if (state.pending_cloud_delete_keys.contains(key)) continue;
    list.push_back(key);
  }
  return list;  // a std::set walks in byte order
}

namespace {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  return found != map.end() ? &found->second : nullptr;
}

}  // namespace

Result<std::vector<std::string>> keys_with_outbound_work(const CycleLocalView& view,
                                                         const RemoteIndex& remote, const SyncState& state,
                                                         std::vector<std::string> keys,
                                                         const std::filesystem::path& user_root) {
  std::vector<std::string> kept;
  for (auto& key : keys) {
    const LocalSyncItem* local = find_in(view.local_map, key);
    const RemoteItem* cloud = find_in(remote, key);
    const SyncedItem* synced = find_in(state.items, key);
    bool keep = local_change_pending(local, cloud, synced) ||
                (local != nullptr && cloud != nullptr && synced != nullptr &&
                 artifact_relationship_refresh_only(*local, *cloud, *synced));
    if (!keep && local == nullptr && cloud != nullptr) {
      // Represented here under other keys: a legacy item migrated to keys this device holds, or a file
      // deleted from a skill folder that still exists here.
      if (const auto found = view.scan.legacy_migrations.find(key);
          found != view.scan.legacy_migrations.end()) {
        const auto entry = migration_entry_of(found->second);
        keep = entry && entry->replacement_keys && !entry->replacement_keys->empty() &&
               std::all_of(entry->replacement_keys->begin(), entry->replacement_keys->end(),
                           [&](const std::string& k) { return view.local_map.contains(k); });
      }
      if (!keep) {
        auto target = nested_skill_item_target(user_root, *cloud);
        if (!target) return fail(target.error());
        keep = skill_folder_present_locally(*target, view.local_map);
      }
    }
    if (keep) kept.push_back(std::move(key));
  }
  return kept;
}

std::string remote_delete_path(std::string_view item_id, std::string_view synced_revision) {
  return "items/" + std::string(item_id) + "?baseRevision=" + percent_encode_segment(synced_revision);
}

bool item_level_failure(const cs::CloudError& error) {
  // The cloud's answers, an unreachable cloud and a lost session end the cycle: every later item would
  // meet them too; so does a failed exchange step (it carries its stage), and a local change caught while
  // the item was handled (the next cycle takes it up). What is left is the item's own content or its
  // local place: an item this device cannot apply.
  if (error.gateway || error.unreachable || error.session_fault || error.unreadable) return false;
  // A commit that failed applying the item here is the item's own; any other stage is an exchange step.
  if (auto stage = failure_stage_of(error.error); stage && "cloud_sync_stage=" + *stage != kStageLocalCommit)
    return false;
  const std::string& text = error.error.message();
  return text != kChangedWhileSendingText && text != kLocalChangedDuringSyncText;
}

void record_skipped_item(ReconcileRun& run, const std::string& key, const cs::CloudError& error) {
  const auto category = item_key_category(key);
  const std::string logical_key = key.size() > category.size() ? key.substr(category.size() + 1) : "";
  std::string item_id;
  if (const auto remote = run.remote.find(key); remote != run.remote.end()) {
    item_id = remote->second.id;
  } else if (const auto synced = run.state.items.find(key); synced != run.state.items.end()) {
    item_id = synced->second.item_id;
  }
  // What the user reads says what failed: the system refusing a write here (it left its error code), or
  // content this device cannot read or apply; the reader's or writer's own text stays for the details.
  std::string reason = error.error.os_code() ? "无法保存到本机" : "云端内容无法在本机读取或应用";
  TLOG_WARN(kLogTarget, "[cloud-sync] skipped item: category={}, logical_key={}, item_id={}, error={}",
            category, logical_key, item_id.empty() ? std::string("none") : item_id, error.error.full_text());
  run.summary.skipped_items.push_back(SkippedSyncItem{std::string(category), logical_key, std::move(item_id),
                                                      std::move(reason), failure_details_of(error.error)});
  ++run.summary.pending_item_count;
  // The change cursor stays where it is, so the change that brought the item is listed again.
  run.summary.deferred = true;
}

async::Task<cs::CloudResult<void>> reconcile_items(Run run, std::vector<std::string> work_list) {
  for (const auto& key : work_list) {
    if (auto current = ensure_account_current(run->guard); !current) co_return failed(current.error());
    if (!run->handled.insert(key).second) continue;
    auto handled = co_await reconcile_key(run, key);
    if (handled) continue;
    if (!item_level_failure(handled.error())) co_return handled;
    if (auto current = ensure_account_current(run->guard); !current) co_return failed(current.error());
    record_skipped_item(*run, key, handled.error());
  }
  co_return done();
}

}  // namespace tarvo::server::cloud_sync
