#include "server/cloud_sync/remote_listing.h"

#include <limits>

#include "common/async/task.h"
#include "server/cloud_sync/account_guard.h"

namespace tarvo::server::cloud_sync {

namespace cs = cloud_storage;
using nlohmann::json;

namespace {

constexpr std::string_view kStageChangesLoad = "cloud_sync_stage=changes_load";
constexpr std::string_view kStageInventoryLoad = "cloud_sync_stage=inventory_load";
constexpr std::string_view kStageInventoryDecode = "cloud_sync_stage=inventory_decode";

std::uint64_t unsigned_member(const json& page, const char* name) {
  auto it = page.find(name);
  return it != page.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

const std::string* id_of(const json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

template <class Each>
void for_each_in(const json& page, const char* name, Each each) {
  auto it = page.find(name);
  if (it == page.end() || !it->is_array()) return;
  for (const auto& element : *it) each(element);
}

// How a pager takes in one page: true when another follows.
template <class Pager>
using TakePage = Result<bool> (Pager::*)(const json&);

// Asks for the page the pager names next until it says no other follows: the pager with every page taken.
// A failed ask comes under `stage`, a page the pager refuses with the pager's own error.
template <class Pager>
async::Task<cs::CloudResult<Pager>> read_pages(cs::CloudStorageSession session, Pager pager,
                                               TakePage<Pager> take, std::string stage) {
  for (;;) {
    auto page = co_await cs::send_cloud_storage_request(session, net::HttpMethod::get, pager.next_path(),
                                                        std::nullopt);
    if (!page) co_return tl::unexpected(staged_cloud_error(stage, std::move(page.error())));
    auto more = (pager.*take)(*page);
    if (!more) co_return tl::unexpected(cs::CloudError::from(more.error()));
    if (!*more) break;
  }
  co_return std::move(pager);
}

}  // namespace

cs::CloudError staged_cloud_error(std::string_view stage, cs::CloudError error) {
  error.error = staged_error(stage, error.error);
  return error;
}

std::string ChangeFeedFold::next_path() const {
  return cursor_ ? "changes?afterRevision=" + *cursor_ : std::string("changes");
}

Result<bool> ChangeFeedFold::fold(const json& page) {
  if (!page.is_object()) return false;
  // Wrapping sums: they are the cloud's own figures, replaced by the device's counts later.
  changed_ += unsigned_member(page, "changedItemCount");
  bytes_ += unsigned_member(page, "estimatedDownloadBytes");
  if (auto c = page.find("hasConflicts"); c != page.end() && c->is_boolean() && c->get<bool>())
    conflicts_ = true;
  for_each_in(page, "items", [this](const json& element) {
    const std::string* id = id_of(element);
    if (id == nullptr) return;
    items_[*id] = element;
    deleted_entries_.erase(*id);
    deleted_ids_.erase(*id);
    retained_ids_.erase(*id);
  });
  for_each_in(page, "deletedItems", [this](const json& element) {
    if (const std::string* id = id_of(element)) deleted_entries_[*id] = element;
  });
  for_each_in(page, "deletedItemIds", [this](const json& element) {
    if (!element.is_string()) return;
    deleted_ids_.insert(element.get<std::string>());
    items_.erase(element.get<std::string>());
  });
  for_each_in(page, "retainLocalDeletedItemIds", [this](const json& element) {
    if (element.is_string()) retained_ids_.insert(element.get<std::string>());
  });
  if (auto latest = page.find("latestRevision"); latest != page.end() && latest->is_string())
    latest_ = latest->get<std::string>();
  auto more = page.find("hasMore");
  if (more == page.end() || !more->is_boolean() || !more->get<bool>()) return false;
  if (!latest_ || latest_ == cursor_) return fail(std::string(kFeedNotAdvancingText));
  cursor_ = latest_;
  return true;
}

json ChangeFeedFold::merged() const {
  json out = json::object();
  auto& items = out["items"] = json::array();
  for (const auto& [id, item] : items_) items.push_back(item);
  auto& deleted_items = out["deletedItems"] = json::array();
  for (const auto& [id, entry] : deleted_entries_)
    if (deleted_ids_.contains(id)) deleted_items.push_back(entry);
  out["deletedItemIds"] = deleted_ids_;
  auto& retained = out["retainLocalDeletedItemIds"] = json::array();
  for (const auto& id : retained_ids_)
    if (deleted_ids_.contains(id)) retained.push_back(id);
  out["changedItemCount"] = changed_;
  out["estimatedDownloadBytes"] = bytes_;
  out["hasConflicts"] = conflicts_;
  out["latestRevision"] = latest_ ? json(*latest_) : json(nullptr);
  return out;
}

async::Task<cs::CloudResult<json>> load_remote_changes(cs::CloudStorageSession session,
                                                       std::optional<std::string> start) {
  // Named, not temporaries of the co_await (g++ 12 destroys those twice).
  ChangeFeedFold first(std::move(start));
  std::string stage(kStageChangesLoad);
  auto fold =
      co_await read_pages(std::move(session), std::move(first), &ChangeFeedFold::fold, std::move(stage));
  if (!fold) co_return tl::unexpected(std::move(fold.error()));
  co_return fold->merged();
}

std::string InventoryPager::next_path() const {
  return cursor_ ? "items/page?afterId=" + *cursor_ : std::string("items/page");
}

Result<bool> InventoryPager::take(const json& page) {
  json items = json::array();
  if (page.is_object())
    if (auto it = page.find("items"); it != page.end()) items = *it;
  auto decoded = remote_items_from_json(items);
  if (!decoded) return fail(staged_error(kStageInventoryDecode, decoded.error()));
  for (auto& item : *decoded) items_.push_back(std::move(item));
  if (!page.is_object()) return false;
  auto more = page.find("hasMore");
  if (more == page.end() || !more->is_boolean() || !more->get<bool>()) return false;
  auto next = page.find("nextCursor");
  if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
    return fail(std::string(kInventoryCursorInvalidText));
  if (cursor_ && *cursor_ == next->get_ref<const std::string&>())
    return fail(std::string(kInventoryCursorStuckText));
  cursor_ = next->get<std::string>();
  return true;
}

async::Task<cs::CloudResult<std::vector<RemoteItem>>> load_remote_inventory(cs::CloudStorageSession session) {
  // Named, not temporaries of the co_await (g++ 12 destroys those twice).
  InventoryPager first;
  std::string stage(kStageInventoryLoad);
  auto pager =
      co_await read_pages(std::move(session), std::move(first), &InventoryPager::take, std::move(stage));
  if (!pager) co_return tl::unexpected(std::move(pager.error()));
  co_return std::move(pager->items());
}

}  // namespace tarvo::server::cloud_sync
