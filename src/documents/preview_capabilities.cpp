/*
 * Hands out tokens for previews and turns them back into targets, in bounded least-recently-used
 * order. The table pairs a map, which finds an entry by token, with a deque, which decides
 * eviction; register and lookup change both under one lock so that they keep holding the same
 * tokens. Both ask for the active account before taking that lock, and lookup refuses an entry
 * stored under a different one. The remaining functions make the token, check a file on disk and
 * build the URL.
 */
#include "documents/preview_capabilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "common/base64.h"
#include "common/path_text.h"
#include "platform/files.h"
#include "platform/random.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

PreviewCapabilityRegistry::PreviewCapabilityRegistry()
    : PreviewCapabilityRegistry(new_preview_capability_token) {}

PreviewCapabilityRegistry::PreviewCapabilityRegistry(TokenSource tokens) : tokens_(std::move(tokens)) {}

std::size_t PreviewCapabilityRegistry::size() const { return table_.lock_recover().guard->order.size(); }

void PreviewCapabilityRegistry::set_owner_source(OwnerSource owners) {
  std::lock_guard lock(owners_mutex_);
  owners_ = std::move(owners);
}

std::string PreviewCapabilityRegistry::owner_now() const {
  OwnerSource owners;
  {
    // The callback is copied under the mutex but called after its release, so locks the callback
    // takes are not nested inside owners_mutex_.
    std::lock_guard lock(owners_mutex_);
    owners = owners_;
  }
  return owners ? owners() : std::string();
}

void PreviewCapabilityRegistry::revoke_all() {
  auto table = table_.lock_recover();
  table.guard->entries.clear();
  table.guard->order.clear();
}

std::string new_preview_capability_token() {
  std::array<std::uint8_t, 32> bytes{};
  platform::random_bytes(bytes);
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

Result<fs::path> resolve_preview_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return tl::unexpected(Error("Cannot resolve preview file: " + platform::os_error(ec.value()).message()));
  struct stat st {};
  // Links are already followed, so this refuses folders, pipes and devices.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(Error("Preview path is not a regular file"));
  return canonical;
}

Result<std::string> register_preview_capability(PreviewCapabilityRegistry& registry,
                                                PreviewCapabilityTarget target) {
  std::string owner = registry.owner_now();
  auto table = registry.table_.lock(std::string(kPreviewCapabilityUnavailable));
  if (!table) return tl::unexpected(table.error());
  auto& [entries, order] = **table;
  std::string token = registry.tokens_();
  auto [slot, inserted] =
      entries.insert_or_assign(token, PreviewCapabilityRegistry::Entry{std::move(target), std::move(owner)});
  (void)slot;
  // A token drawn twice (never seen from 32 random bytes) keeps one place in the order.
  if (!inserted) std::erase(order, token);
  order.push_back(token);
  while (order.size() > kMaxPreviewCapabilities) {
    // The map entry goes first, because its key is read from the front that the pop destroys. With
    // 256 tokens held, registering one more drops exactly one.
    entries.erase(order.front());
    order.pop_front();
  }
  return token;
}

std::optional<PreviewCapabilityTarget> lookup_preview_capability(PreviewCapabilityRegistry& registry,
                                                                 std::string_view token) {
  const std::string owner = registry.owner_now();
  auto table = registry.table_.lock();
  if (!table) return std::nullopt;
  auto& [entries, order] = **table;
  auto found = entries.find(std::string(token));
  // A refused token keeps its place, so failed requests do not delay its eviction.
  if (found == entries.end() || found->second.owner != owner) return std::nullopt;
  PreviewCapabilityTarget copy = found->second.target;
  // With order a, b, c, looking up a leaves b, c, a, and b is evicted next. The linear search
  // covers at most 256 tokens.
  auto place = std::find(order.begin(), order.end(), token);
  if (place != order.end()) order.erase(place);
  order.emplace_back(token);
  return copy;
}

std::string preview_capability_url(std::string_view token, std::string_view file_name) {
  std::string url = "/api/v1/previews/";
  // The token goes in unescaped, which the URL-safe alphabet of new_preview_capability_token
  // allows; a file name may hold spaces or slashes and is encoded.
  url += token;
  url += '/';
  url += percent_encode_segment(file_name);
  return url;
}

}  // namespace tarvo::documents
