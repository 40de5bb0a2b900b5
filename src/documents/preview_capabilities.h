#pragma once
// Preview capabilities: unguessable tokens under which one folder (an HTML page with its neighbours) or one
// file (a converted document) can be fetched, so that a preview URL never carries a local path.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/async/poison_mutex.h"
#include "common/result.h"

namespace tarvo::documents {

// What one token grants.
struct PreviewCapabilityTarget {
  // Every regular file beneath `root` (a canonical folder), by its path relative to it.
  struct Directory {
    std::filesystem::path root;
    bool operator==(const Directory&) const = default;
  };
  // The one canonical file `path`, under the exact relative name `name` only.
  struct File {
    std::filesystem::path path;
    std::string name;
    bool operator==(const File&) const = default;
  };
  std::variant<Directory, File> value;
  bool operator==(const PreviewCapabilityTarget&) const = default;
};
using PreviewCapability = PreviewCapabilityTarget;

inline constexpr std::size_t kMaxPreviewCapabilities = 256;
inline constexpr std::string_view kPreviewCapabilityUnavailable =
    "Preview capability registry is unavailable";

// The in-memory table behind the capability URLs; at most 256 entries, the least recently registered or
// served one evicted first. A holder that fails half-way (its token source or an allocation throws) marks it
// unusable for good, as nothing can tell which half of the change was made.
//
// A link is its account's: with an owner source given, each token keeps the account active when it was
// made and is served only while that same account is active, and a sign-in or sign-out revokes every
// token, so a link never outlives its account nor reaches the next one.
class PreviewCapabilityRegistry {
 public:
  using TokenSource = std::function<std::string()>;
  // The account active now ("" for nobody).
  using OwnerSource = std::function<std::string()>;
  PreviewCapabilityRegistry();  // tokens from the OS random source
  explicit PreviewCapabilityRegistry(TokenSource tokens);

  std::size_t size() const;
  // Set once, before the first registration.
  void set_owner_source(OwnerSource owners);
  // Forgets every token (an account signed in or out).
  void revoke_all();

 private:
  friend Result<std::string> register_preview_capability(PreviewCapabilityRegistry& registry,
                                                         PreviewCapabilityTarget target);
  friend std::optional<PreviewCapabilityTarget> lookup_preview_capability(PreviewCapabilityRegistry& registry,
                                                                          std::string_view token);

  struct Entry {
    PreviewCapabilityTarget target;
    std::string owner;
  };
  struct Table {
    std::unordered_map<std::string, Entry> entries;
    std::deque<std::string> order;  // oldest first; every token of `entries` once
  };
  std::string owner_now() const;

  mutable async::PoisonMutex<Table> table_;
  TokenSource tokens_;
  mutable std::mutex owners_mutex_;
  OwnerSource owners_;  // guarded by owners_mutex_
};

// 32 bytes of the OS random source as base64url without padding: 43 characters.
std::string new_preview_capability_token();

// The canonical path of an existing regular file (links followed), or "Cannot resolve preview file: " +
// cause, or "Preview path is not a regular file".
Result<std::filesystem::path> resolve_preview_file(const std::filesystem::path& path);

// Stores `target` under a new token and returns the token; evicts from the front beyond 256 entries.
// Fails with "Preview capability registry is unavailable" once the registry is unusable, changing nothing.
Result<std::string> register_preview_capability(PreviewCapabilityRegistry& registry,
                                                PreviewCapabilityTarget target);

// The target of a known token, copied out under the lock; the token moves to the back of the order. None
// for an unknown token, a token of an account that is not the active one, or an unusable registry.
std::optional<PreviewCapabilityTarget> lookup_preview_capability(PreviewCapabilityRegistry& registry,
                                                                 std::string_view token);

// "/api/v1/previews/" + token + "/" + the name percent-encoded over its UTF-8 bytes.
std::string preview_capability_url(std::string_view token, std::string_view file_name);

}  // namespace tarvo::documents
