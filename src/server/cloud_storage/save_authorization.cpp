/*
 * Keeps a one-time claim on a save location, from the grant to the finished file. A grant records
 * the destination in the registry's table, a take moves it into an object the download owns, and
 * the finish checks entry and account before renaming the temporary file into place. All of these
 * steps hold the table's lock, so a cancel that gets in before the finish stops the rename, and
 * one that comes after it finds no entry.
 */
#include "server/cloud_storage/save_authorization.h"

#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::cloud_storage {

namespace fs = std::filesystem;

namespace {

bool expired(std::chrono::steady_clock::time_point granted, std::chrono::steady_clock::time_point now) {
  // Whole seconds: 299.9 s is still valid, 300 s is not.
  return std::chrono::floor<std::chrono::seconds>(now - granted) >= kSaveAuthorizationLifetime;
}

const std::string kUnavailable(kSaveStateUnavailableText);

}  // namespace

Result<std::string> SaveAuthorizationRegistry::grant(std::string item_id, fs::path destination) {
  auto table = table_.lock(kUnavailable);
  if (!table) return fail(table.error());
  const auto now = now_();
  for (auto it = (*table)->begin(); it != (*table)->end();) {
    // A taken entry has no destination and survives this sweep at any age, since a download
    // running past 300 s still needs it for cancelling and for the commit.
    if (it->second.destination && expired(it->second.granted_at, now)) {
      it = (*table)->erase(it);
    } else {
      ++it;
    }
  }
  std::string text = new_uuid_v4_text();
  (**table)[text] = SaveAuthorization{std::move(item_id), std::move(destination), now, CancelToken()};
  return text;
}

SaveAuthorizationRegistry::CancelOutcome SaveAuthorizationRegistry::cancel(std::string_view item_id,
                                                                           std::string_view authorization) {
  auto table = table_.lock(kUnavailable);
  if (!table) return CancelOutcome::Unavailable;
  auto it = (*table)->find(std::string(unicode::trim(authorization)));
  if (it == (*table)->end()) return CancelOutcome::NotFound;
  if (it->second.item_id != item_id) return CancelOutcome::OtherItem;
  // The fired entry is left for others to remove: the next take if it is untaken, the finish step
  // if a download holds it.
  it->second.cancel.cancel();
  return CancelOutcome::Cancelled;
}

TakenSaveAuthorization::~TakenSaveAuthorization() {
  if (registry_) release_save_authorization(*registry_, authorization_);
}

std::unique_ptr<TakenSaveAuthorization> take_save_authorization(
    std::shared_ptr<SaveAuthorizationRegistry> registry, std::string_view item_id,
    std::string_view authorization) {
  // The trimmed text is also what the release later erases by, so it must match the table's key
  // exactly.
  const std::string text(unicode::trim(authorization));
  auto table = registry->table().lock(kUnavailable);
  if (!table) return nullptr;
  auto it = (*table)->find(text);
  if (it == (*table)->end()) return nullptr;
  SaveAuthorization& entry = it->second;
  if (entry.item_id != item_id || expired(entry.granted_at, registry->now()) || entry.cancel.is_cancelled()) {
    (*table)->erase(it);
    return nullptr;
  }
  if (!entry.destination) return nullptr;  // a download with this text is running
  fs::path destination = std::move(*entry.destination);
  // Moving the path out leaves the optional engaged; without the reset a second take would pass
  // the check above and get a moved-from path.
  entry.destination.reset();
  CancelToken token = entry.cancel;
  return std::make_unique<TakenSaveAuthorization>(std::move(destination), text, std::move(registry),
                                                  std::move(token));
}

// After a finish that already erased the entry, this finds nothing and does nothing. If the lock
// fails, the entry stays and the caller is not told.
void release_save_authorization(SaveAuthorizationRegistry& registry, const std::string& authorization) {
  auto table = registry.table().lock(kUnavailable);
  if (!table) return;
  (*table)->erase(authorization);
}

CloudResult<void> finish_cloud_download_if_account_current(const fs::path& temporary,
                                                           const fs::path& destination,
                                                           const SaveFinishContext& context) {
  auto outcome = [&]() -> CloudResult<void> {
    auto table = context.registry->table().lock(kUnavailable);
    if (!table) return tl::unexpected(CloudError::from(table.error()));
    auto it = (*table)->find(context.authorization);
    if (it == (*table)->end()) return tl::unexpected(CloudError::message(std::string(kDownloadEndedText)));
    if (it->second.cancel.is_cancelled()) {
      (*table)->erase(it);
      return tl::unexpected(CloudError::message("云端下载已取消"));
    }
    CloudResult<void> result;
    {
      auto user = context.storage->read_guard();
      const storage::UserKey key{context.tenant_id, context.user_id};
      if (user.scope() && user.is_current(key, context.generation)) {
        // The read guard spans the rename, so the account check still holds when the file lands. A
        // failed move also reaches the erase below and ends the claim.
        auto moved = platform::replace_file(temporary, destination);
        if (!moved) result = tl::unexpected(CloudError::message(moved.error().message()));
      } else {
        result = tl::unexpected(CloudError::message("账号已切换，已取消旧账号的云端下载"));
      }
    }
    (*table)->erase(it);
    return result;
  }();
  // Both locks are released by now. The removal's own error is dropped so the caller gets the
  // reason the commit failed.
  if (!outcome) {
    std::error_code ec;
    fs::remove(temporary, ec);
  }
  return outcome;
}

}  // namespace tarvo::server::cloud_storage
