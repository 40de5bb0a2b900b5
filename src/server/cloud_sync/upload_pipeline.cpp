/*
 * Decides when a changed local item is due for upload, sends it, and judges whether local and
 * cloud still differ. pending_upload_ready keeps a pending entry in the caller's SyncState until
 * the content has been quiet long enough; upload_request_id then needs that entry to hand out a
 * request id. upload_item runs init, chunks and complete in that order, checking the account
 * before init, before each chunk and before complete. A failure in the chunks or in complete
 * aborts the upload at the cloud before the error is returned.
 */
#include "server/cloud_sync/upload_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_listing.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"

namespace tarvo::server::cloud_sync {

namespace cs = cloud_storage;
using nlohmann::json;

namespace {

cs::CloudError plain(std::string_view text) { return cs::CloudError::message(std::string(text)); }

cs::CloudError staged(std::string_view stage, cs::CloudError error) {
  return staged_cloud_error(stage, std::move(error));
}

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

bool prompt_category(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr && kind->sent_when_prompted;
}

std::string chunk_path(std::string_view upload_id, std::uint64_t index) {
  return "uploads/" + std::string(upload_id) + "/chunks/" + std::to_string(index);
}

Result<UploadResponse> decode_answer(const json& value) { return upload_response_from_json(value); }

}  // namespace

// Rounds up without adding to the size first, which could overflow: two full chunks and one byte
// give 2 + 1 = 3. An empty item has 0 chunks, and upload_content_chunks sends no request for it.
std::uint64_t upload_chunk_count(std::uint64_t size_bytes) {
  return size_bytes / kUploadChunkBytes + (size_bytes % kUploadChunkBytes != 0 ? 1 : 0);
}

std::uint64_t stability_window_ms(std::string_view category) {
  // A category no record names settles for two minutes.
  const SyncItemKind* kind = find_sync_item_kind(category);
  // The conversion to milliseconds comes before count(), so the fallback gives 120000, not 120.
  const std::chrono::milliseconds settle = kind != nullptr ? kind->settle_time : std::chrono::seconds(120);
  return static_cast<std::uint64_t>(settle.count());
}

// The entry is made or refreshed even when the answer is yes, because upload_request_id looks it
// up afterwards. A changed_at_ms of 0 counts as a change at now_ms. With a window of 120000 and
// now at 500000, a new entry changed at 300000 has been quiet for 200000 and is ready; one changed
// at 450000 has only 50000 and waits.
bool pending_upload_ready(SyncState& state, const std::string& key, const std::string& fingerprint,
                          std::uint64_t now_ms, bool force, bool prompt, std::uint64_t changed_at_ms) {
  const std::string_view category = item_key_category(key);
  const bool prompt_now = prompt && prompt_category(category);
  // Never later than now: a file time from a clock ahead counts as a change just made.
  const std::uint64_t since = changed_at_ms != 0 && changed_at_ms < now_ms ? changed_at_ms : now_ms;
  auto found = state.pending_uploads.find(key);
  if (found == state.pending_uploads.end()) {
    state.pending_uploads[key] = PendingUpload{fingerprint, since, since, "", ""};
    if (force || prompt_now) return true;
    return now_ms - since >= stability_window_ms(category);
  }
  PendingUpload& entry = found->second;
  // New content restarts the quiet time and drops the request id, which belonged to the old
  // content; first_seen_at_ms keeps the start of the whole wait.
  if (entry.fingerprint != fingerprint) {
    entry.fingerprint = fingerprint;
    entry.stable_since_at_ms = since;
    entry.request_id.clear();
    entry.request_fingerprint.clear();
  }
  if (force || prompt_now) return true;
  // The stored time can lie ahead of now_ms when the clock was set back; an unsigned difference
  // would then wrap to a huge value and count as settled.
  const std::uint64_t quiet = now_ms > entry.stable_since_at_ms ? now_ms - entry.stable_since_at_ms : 0;
  return quiet >= stability_window_ms(category);
}

// Builds the body of uploads/init, which is also what the request fingerprint is taken of. A key
// added or renamed here changes that fingerprint, so a pending upload gets a new request id on its
// next try.
json upload_descriptor(const LocalSyncItem& local, std::string_view content_sha256,
                       const std::optional<std::string>& item,
                       const std::optional<std::string>& base_revision) {
  json parent_category = nullptr;
  json parent_key = nullptr;
  // An artifact wins over a legacy bucket; an item with neither has a null parent.
  if (local.artifact) {
    parent_category = parent_category_of(local.category);
    parent_key = local.artifact->parent_logical_key;
  } else if (local.legacy_memory_bucket) {
    parent_category = "legacy-memory-project";
    parent_key = *local.legacy_memory_bucket;
  }
  // nlohmann's object keeps its keys in byte order, which is the order the fingerprint is taken in.
  json descriptor = json::object();
  descriptor["artifactId"] = local.artifact ? json(local.artifact->artifact_id) : json(nullptr);
  descriptor["baseRevision"] = optional_text(base_revision);
  descriptor["category"] = local.category;
  descriptor["chunkCount"] = upload_chunk_count(local.size_bytes);
  descriptor["contentSha256"] = std::string(content_sha256);
  descriptor["copyKind"] =
      projects::infer_copy_kind_from_key(local.category, local.logical_key).value_or(std::string());
  descriptor["displayName"] = local.display_name;
  descriptor["item"] = optional_text(item);
  descriptor["legacyContentSha256"] = optional_text(local.legacy_content_sha256);
  descriptor["logicalKey"] = local.logical_key;
  descriptor["originType"] = local.artifact ? json(local.artifact->origin_type) : json(nullptr);
  descriptor["originalLogicalKey"] = optional_text(local.original_logical_key);
  descriptor["parentCategory"] = std::move(parent_category);
  descriptor["parentLogicalKey"] = std::move(parent_key);
  descriptor["sizeBytes"] = local.size_bytes;
  descriptor["sourceMessageId"] =
      local.artifact ? optional_text(local.artifact->source_message_id) : json(nullptr);
  return descriptor;
}

std::string upload_descriptor_fingerprint(const LocalSyncItem& local, std::string_view content_sha256,
                                          const std::optional<std::string>& item,
                                          const std::optional<std::string>& base_revision) {
  // The client request id is not covered, as upload_item adds it to the descriptor later. dump()
  // throws on text that is not valid UTF-8.
  return sha256_hex(upload_descriptor(local, content_sha256, item, base_revision).dump());
}

// Repeats of the same request keep one id, while a changed descriptor, such as another base
// revision, gets a new one. The id is set in memory only: the state has to be written for it to
// outlast the process.
Result<std::string> upload_request_id(SyncState& state, const std::string& key,
                                      const std::string& request_fingerprint) {
  auto found = state.pending_uploads.find(key);
  if (found == state.pending_uploads.end()) return fail("upload request id requires a pending upload");
  PendingUpload& entry = found->second;
  if (entry.request_id.empty() || entry.request_fingerprint != request_fingerprint) {
    entry.request_id = new_uuid_v4_text();
    entry.request_fingerprint = request_fingerprint;
  }
  return entry.request_id;
}

// Hashes and counts the bytes as they go out, so what was really sent can be compared with the
// scan; without expected values nothing is compared. The parameters are taken by value and live in
// the coroutine frame, which the lambdas' references rely on.
async::Task<cs::CloudResult<void>> upload_content_chunks(cs::CloudStorageSession session, AccountGuard guard,
                                                         std::string upload_id, LocalSyncItem source,
                                                         std::optional<ExpectedContent> expected) {
  Sha256 hash;
  std::uint64_t sent = 0;
  std::uint64_t index = 0;
  // The chunk's buffer goes to the request itself; a repeat after a 401 makes the bytes again, so one
  // chunk is held at a time however large the item.
  auto send = [&](std::string bytes,
                  std::function<std::string()> again) -> async::Task<cs::CloudResult<void>> {
    if (auto current = ensure_account_current(guard); !current)
      co_return tl::unexpected(cs::CloudError::from(current.error()));
    // Has to come before the move below empties the buffer. It runs once per chunk: a repeat takes
    // its bytes from again() and is not counted twice.
    hash.update(bytes);
    sent += bytes.size();
    auto first = std::make_shared<std::string>(std::move(bytes));
    auto make = [first, again = std::move(again)](int attempt) {
      return attempt == 0 ? std::move(*first) : again();
    };
    auto answer =
        co_await cs::upload_item_content_made(session, chunk_path(upload_id, index), std::move(make));
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    // The service tells how many chunks it holds; any other word is no receipt of this chunk.
    if (auto shape =
            cs::check_answer(*answer, "PUT uploads/chunks", {{"received", cs::AnswerType::unsigned_number}});
        !shape)
      co_return tl::unexpected(std::move(shape.error()));
    ++index;
    co_return cs::CloudResult<void>{};
  };
  if (!source.local_path) {
    for (std::size_t offset = 0; offset < source.content.size(); offset += kUploadChunkBytes) {
      auto again = [&content = source.content, offset] { return content.substr(offset, kUploadChunkBytes); };
      auto done = co_await send(source.content.substr(offset, kUploadChunkBytes), again);
      if (!done) co_return done;
    }
  } else {
    std::ifstream in(*source.local_path, std::ios::binary);
    if (!in) co_return tl::unexpected(plain("打开同步文件失败：" + std::string(std::strerror(errno))));
    while (true) {
      // Sized to what the scan saw is left plus one byte, which still shows a file that grew: a small item
      // does not allocate and clear a whole chunk.
      std::uint64_t want = kUploadChunkBytes;
      // With 10 bytes expected and none sent, 11 are asked for: 10 back means the end was reached,
      // 11 that the file grew. Once full chunks have used up the expected size, the next round
      // asks for 1 byte and gets 0 if the file is unchanged.
      if (expected && expected->size_bytes >= sent) want = std::min(want, expected->size_bytes - sent + 1);
      std::string buffer(static_cast<std::size_t>(want), '\0');
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      // A short read at the end of the file sets the fail bit too, so bad() is what tells a real
      // read error.
      if (in.bad()) co_return tl::unexpected(plain("读取同步文件失败：" + source.local_path->string()));
      if (got == 0) break;
      buffer.resize(got);
      // A file that grew past the scanned size is not sent on: the cloud would hold bytes its record
      // contradicts.
      if (expected && sent + got > expected->size_bytes)
        co_return tl::unexpected(plain(kChangedWhileSendingText));
      // The repeat reads the same span again; bytes that changed meanwhile fail the cloud's check at
      // complete.
      auto again = [path = *source.local_path, offset = sent, got] {
        // The file is opened anew, as the main stream has moved past this span. The offset was
        // copied before send added this chunk to sent. A file that became shorter gives fewer
        // bytes, or none.
        std::string bytes(got, '\0');
        std::ifstream file(path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(bytes.data(), static_cast<std::streamsize>(got));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
        return bytes;
      };
      auto done = co_await send(std::move(buffer), std::move(again));
      if (!done) co_return done;
      if (got < kUploadChunkBytes) break;
    }
  }
  // Catches what the growth check cannot: a file that became shorter, and an edit that kept the
  // size and shows only in the hash. The chunks are already sent by then, and the error makes
  // upload_item abort instead of completing.
  if (expected && (sent != expected->size_bytes || hash.finish_hex() != expected->sha256))
    co_return tl::unexpected(plain(kChangedWhileSendingText));
  co_return cs::CloudResult<void>{};
}

namespace {
std::function<void(const LocalSyncItem&)>& before_upload_hook() {
  static std::function<void(const LocalSyncItem&)> hook;
  return hook;
}
}  // namespace

namespace testing {
// No lock guards the hook, so it is to be set while no upload runs; an empty function turns it
// off.
void set_before_upload_hook(std::function<void(const LocalSyncItem&)> hook) {
  before_upload_hook() = std::move(hook);
}
}  // namespace testing

// Errors of a cloud step carry that step's stage. An account no longer current is returned without
// one when found here, but with the chunk stage when found between chunks.
async::Task<cs::CloudResult<UploadResponse>> upload_item(cs::CloudStorageSession session, AccountGuard guard,
                                                         LocalSyncItem local, std::string client_request_id,
                                                         std::optional<std::string> item,
                                                         std::optional<std::string> base_revision) {
  if (auto current = ensure_account_current(guard); !current)
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  if (const auto& hook = before_upload_hook(); hook) hook(local);
  json body = upload_descriptor(local, local.content_sha256, item, base_revision);
  body["clientRequestId"] = client_request_id;
  auto init = co_await cs::send_cloud_storage_request(session, net::HttpMethod::post, "uploads/init", body);
  if (!init) co_return tl::unexpected(staged(kStageUploadInit, std::move(init.error())));
  if (auto shape = cs::check_answer(*init, "POST uploads/init",
                                    {{"id", cs::AnswerType::text}, {"status", cs::AnswerType::text, false}});
      !shape)
    co_return tl::unexpected(staged(kStageUploadInitResponse, std::move(shape.error())));
  const std::string* id = json_text_member(*init, "id");
  // check_answer has required id as text, so the pointer is set; status may be missing and is
  // tested below.
  const std::string upload_id = *id;
  const std::string* status = json_text_member(*init, "status");
  // The cloud reports the upload as finished already, so no chunk is sent and the receipt in
  // completion is decoded like the answer of complete. A missing or null completion makes the
  // answer unreadable.
  if (status != nullptr && *status == "completed") {
    const auto completion = init->find("completion");
    auto receipt = require_completion_receipt(
        completion == init->end() || completion->is_null() ? nullptr : &*completion,
        "云端未返回已完成上传的回执");
    if (!receipt)
      co_return tl::unexpected(
          staged(kStageUploadInitResponse,
                 cs::unreadable_answer_of("POST uploads/init", receipt.error().full_text(), *init)));
    auto decoded = decode_answer(*receipt);
    if (!decoded)
      co_return tl::unexpected(
          staged(kStageUploadInitResponse,
                 cs::unreadable_answer_of("POST uploads/init",
                                          "云端上传完成回执无效: " + decoded.error().full_text(), *init)));
    co_return std::move(*decoded);
  }
  // The abort's own result is dropped, so the caller sees the failure that led to it.
  auto abort = [&]() -> async::Task<void> {
    (void)co_await cs::send_cloud_storage_request(session, net::HttpMethod::del, "uploads/" + upload_id,
                                                  std::nullopt);
  };
  // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  std::optional<ExpectedContent> expected = ExpectedContent{local.size_bytes, local.content_sha256};
  auto chunks = co_await upload_content_chunks(session, guard, upload_id, local, std::move(expected));
  if (!chunks) {
    co_await abort();
    co_return tl::unexpected(staged(kStageUploadChunk, std::move(chunks.error())));
  }
  // The account can change while the last chunk is under way, after that chunk's own check.
  if (auto current = ensure_account_current(guard); !current) {
    co_await abort();
    co_return tl::unexpected(cs::CloudError::from(current.error()));
  }
  auto complete = co_await cs::send_cloud_storage_request(
      session, net::HttpMethod::post, "uploads/" + upload_id + "/complete", json::object());
  if (!complete) {
    co_await abort();
    co_return tl::unexpected(staged(kStageUploadComplete, std::move(complete.error())));
  }
  // No abort from here on: complete has succeeded and only its answer may fail to decode.
  auto decoded = decode_answer(*complete);
  if (!decoded)
    co_return tl::unexpected(
        staged(kStageUploadCompleteResponse,
               cs::unreadable_answer_of("POST uploads/complete",
                                        "云端上传完成响应无效: " + decoded.error().full_text(), *complete)));
  co_return std::move(*decoded);
}

bool is_memory_bucket_limit_error(const cs::CloudError& error) {
  return error.gateway && error.gateway->status == 409 && error.gateway->code == "memory_bucket_limit";
}

// No preserved copy gives an empty optional and a copy under another key gives that item. A copy
// under the local key itself is an error, as the two could not be told apart by key.
Result<std::optional<RemoteItem>> check_preserved_copy(const UploadResponse& answer,
                                                       std::string_view local_logical_key) {
  if (!answer.conflict_preserved) return std::optional<RemoteItem>{};
  if (answer.item.logical_key == local_logical_key) return fail(std::string(kPreservedWithoutKeyText));
  return std::optional<RemoteItem>{answer.item};
}

Result<json> require_completion_receipt(const json* value, std::string_view message) {
  if (value == nullptr) return fail(std::string(message));
  return *value;
}

// Compares with the local hash noted at the last sync, or with the cloud's where none was noted.
// With content hash "a" and local hash "b" stored, a file hashing to "b" is unchanged and one
// hashing to "a" is changed.
bool local_changed_since_sync(const SyncedItem* synced, const RemoteItem& remote,
                              std::string_view local_hash) {
  if (synced == nullptr) return true;
  // A conflict or restore copy still at the synced revision and content, with no local hash noted,
  // counts as unchanged whatever local_hash is.
  if (is_conflict_or_restore_copy(remote) && synced->revision == remote.revision &&
      !synced->local_content_sha256 && synced->content_sha256 == remote.content_sha256)
    return false;
  return local_hash != synced->local_content_sha256.value_or(synced->content_sha256);
}

// An outdated relationship is enough, except for project memory with a sync record: there it is
// not sent while the record names this item at this revision and the local content is unedited. An
// edit or another revision makes it worth sending.
bool relationship_worth_upload(const LocalSyncItem& local, const RemoteItem& remote,
                               const SyncedItem* synced) {
  if (!remote_relationship_outdated(local, remote)) return false;
  const SyncItemKind* kind = find_sync_item_kind(remote.category);
  if (kind == nullptr || !kind->project_memory || synced == nullptr) return true;
  const bool taken_in_unedited = synced->item_id == remote.id && synced->revision == remote.revision &&
                                 !local_changed_since_sync(synced, remote, local.content_sha256);
  return !taken_in_unedited;
}

// An unknown category, or a kind without a relationship_outdated function, never counts as
// outdated.
bool remote_relationship_outdated(const LocalSyncItem& local, const RemoteItem& remote) {
  const SyncItemKind* kind = find_sync_item_kind(remote.category);
  return kind != nullptr && kind->relationship_outdated != nullptr &&
         kind->relationship_outdated(local, remote);
}

}  // namespace tarvo::server::cloud_sync
