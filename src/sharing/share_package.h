#pragma once
// The package of a public share: one zip ("conversation-share.zip") holding snapshot.json, manifest.json
// and the selected files as assets/asset-NNN/content.ext, built on a blocking worker from the user's
// selection within the cloud's limits. Every file is staged first (converted or copied, hashed on the way,
// the single-file limit enforced on the bytes really written) in a staging folder beside the package that
// is always removed; the cancellation token is polled between steps and inside every copy loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sharing/share_candidates.h"
#include "sharing/share_projection.h"
#include "sharing/share_records.h"
#include "sharing/share_turns.h"

namespace tarvo::sharing {

inline constexpr std::size_t kShareCopyChunk = 65536;
inline constexpr std::uint64_t kShareDocumentLimit = 20971520;  // 20 MiB, each of the two documents

struct ShareAssetDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// "候选文件路径不可用" without a local path.
Result<std::filesystem::path> require_candidate_path(const std::optional<std::filesystem::path>& path);
// Writes converted bytes (1 to `limit` of them, else "文件超过单文件上限" and no file).
Result<ShareAssetDigest> write_share_asset_bytes(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& destination,
                                                 std::uint64_t limit, const CancelToken& cancel);
// Copies a file, failing with "文件超过单文件上限" before the chunk that would pass `limit`.
Result<ShareAssetDigest> copy_share_asset_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, std::uint64_t limit,
                                               const CancelToken& cancel);
// "." + the extension in ASCII lower case, or "" for none.
std::string share_asset_extension(const std::optional<std::string>& extension);
// The extension of a file name as assets carry it: "" for none, invalid UTF-8 or 13 bytes or more.
std::string share_file_extension_suffix(std::string_view file_name);
// "image", "pdf", "text" or "download".
std::string share_preview_kind(std::string_view file_name);
// "asset-" + the number, zero-padded to at least three digits.
std::string share_asset_id(std::size_t number);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits as the value needs.
std::string share_published_at(std::chrono::system_clock::time_point when);
// Pretty JSON (two spaces, non-ASCII unescaped); "分享快照元数据超过 20 MiB 上限" past `limit` bytes.
Result<std::string> share_json_document(const nlohmann::ordered_json& document,
                                        std::uint64_t limit = kShareDocumentLimit);
// SHA-256 and size of a file, in 64 KiB pieces with the token tested before each and at the end.
Result<ShareAssetDigest> hash_share_file(const std::filesystem::path& path, const CancelToken& cancel);

struct ShareAsset {
  std::string id;
  std::string source;
  std::string file_name;
  std::string file_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string archive_path;
  std::string preview_kind;
};
nlohmann::ordered_json write_share_assets(const std::vector<ShareAsset>& assets);

// The asset ids of one turn: per message, those the message map lists, then those its content's `files`
// and `generatedFiles` name through the entry map; each added to `linked`.
nlohmann::ordered_json link_message_assets(
    const PublicShareMessage& message, const ShareTurn& turn,
    const std::map<std::string, std::string>& entry_assets,
    const std::map<std::string, std::vector<std::string>>& message_assets, std::set<std::string>& linked);

struct SharePackageResult {
  std::filesystem::path package_path;
  std::string package_sha256;
  std::uint64_t package_size_bytes = 0;
  std::uint64_t asset_count = 0;
  std::uint64_t message_count = 0;
};

struct SharePackageInput {
  std::filesystem::path storage_root;  // the signed-in user's store
  std::string conversation_id;
  ResolvedConversationWorkspace workspace;
  std::string title;
  std::vector<std::string> message_ids;
  std::vector<std::string> candidate_ids;
  std::uint64_t total_limit_bytes = 0;
  std::uint64_t single_file_limit_bytes = 0;
  std::uint64_t max_files = 0;
  std::filesystem::path package_path;
  CancelToken cancel;
  // The clock the packaging time is read from; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The whole build, in its fixed order; the first failure ends it with its text. Blocking.
Result<SharePackageResult> build_share_package(SharePackageInput input);

// The share's own temporary folder: "conversation-share-" + six letters or digits in the data home's `tmp`,
// removed with everything in it when the handle goes. Folders of that prefix 24 hours old or older are
// swept first (failures ignored).
class ShareTempDir {
 public:
  ShareTempDir() = default;
  explicit ShareTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  ShareTempDir(ShareTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ShareTempDir& operator=(ShareTempDir&& other) noexcept;
  ShareTempDir(const ShareTempDir&) = delete;
  ShareTempDir& operator=(const ShareTempDir&) = delete;
  ~ShareTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
void sweep_stale_share_dirs(const std::filesystem::path& tmp, std::filesystem::file_time_type now);
Result<ShareTempDir> prepare_share_temp_dir(const std::filesystem::path& data_home);
// A new folder named `prefix` + six letters or digits inside `parent`.
Result<std::filesystem::path> make_random_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace tarvo::sharing
