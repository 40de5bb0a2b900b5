#pragma once
// The process's table of save locations the user chose in the desktop program, each under a one-time
// authorization text. An entry also stands for the save-as download that took it: its token is what the
// cancel route fires, and its removal ends the download's claim.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/poison_mutex.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::server::cloud_storage {

inline constexpr std::string_view kSaveStateUnavailableText = "云端另存为授权状态不可用";
inline constexpr std::string_view kDownloadEndedText = "云端下载已结束";
inline constexpr std::chrono::seconds kSaveAuthorizationLifetime{300};

struct SaveAuthorization {
  std::string item_id;
  std::optional<std::filesystem::path> destination;  // none once a download took it
  std::chrono::steady_clock::time_point granted_at;
  CancelToken cancel;
};

using SaveAuthorizationMap = std::map<std::string, SaveAuthorization>;

class SaveAuthorizationRegistry {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit SaveAuthorizationRegistry(Now now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}
  virtual ~SaveAuthorizationRegistry() = default;

  // The desktop command's grant: drops untaken entries 300 s old or older, then records the location under
  // a new UUIDv4 text. Fails with "云端另存为授权状态不可用" when the table is unusable.
  Result<std::string> grant(std::string item_id, std::filesystem::path destination);

  enum class CancelOutcome { Cancelled, OtherItem, NotFound, Unavailable };
  // Fires the entry's token when it belongs to `item_id`; the entry stays.
  CancelOutcome cancel(std::string_view item_id, std::string_view authorization);

  std::chrono::steady_clock::time_point now() const { return now_(); }
  async::PoisonMutex<SaveAuthorizationMap>& table() { return table_; }

 private:
  Now now_;
  async::PoisonMutex<SaveAuthorizationMap> table_;
};

// A taken authorization; dropping it removes the entry (the release), whatever the download's ending.
class TakenSaveAuthorization {
 public:
  TakenSaveAuthorization(std::filesystem::path destination, std::string authorization,
                         std::shared_ptr<SaveAuthorizationRegistry> registry, CancelToken cancel)
      : destination_(std::move(destination)),
        authorization_(std::move(authorization)),
        registry_(std::move(registry)),
        cancel_(std::move(cancel)) {}
  TakenSaveAuthorization(const TakenSaveAuthorization&) = delete;
  TakenSaveAuthorization& operator=(const TakenSaveAuthorization&) = delete;
  ~TakenSaveAuthorization();

  const std::filesystem::path& destination() const { return destination_; }
  const std::string& authorization() const { return authorization_; }
  const std::shared_ptr<SaveAuthorizationRegistry>& registry() const { return registry_; }
  const CancelToken& cancel() const { return cancel_; }

 private:
  std::filesystem::path destination_;
  std::string authorization_;
  std::shared_ptr<SaveAuthorizationRegistry> registry_;
  CancelToken cancel_;
};

// Nothing for an unknown, expired (300 whole seconds), cancelled or other item's text (the last three
// removed) and for one whose download is in flight (left alone).
std::unique_ptr<TakenSaveAuthorization> take_save_authorization(
    std::shared_ptr<SaveAuthorizationRegistry> registry, std::string_view item_id,
    std::string_view authorization);
void release_save_authorization(SaveAuthorizationRegistry& registry, const std::string& authorization);

struct SaveFinishContext {
  std::shared_ptr<SaveAuthorizationRegistry> registry;
  std::string authorization;
  std::shared_ptr<storage::CurrentUserStorage> storage;
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
  std::uint64_t generation = 0;
};

// The save-as commit: registry lock, then the user storage's read lock, then the rename. Blocking.
CloudResult<void> finish_cloud_download_if_account_current(const std::filesystem::path& temporary,
                                                           const std::filesystem::path& destination,
                                                           const SaveFinishContext& context);

}  // namespace tarvo::server::cloud_storage
