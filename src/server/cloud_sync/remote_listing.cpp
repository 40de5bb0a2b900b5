/*
 * Reads the cloud's change feed and its item inventory page by page. One shared loop asks the
 * pager object for its next path, sends the request and hands the answer back to the pager, which
 * checks it, collects its content and moves its cursor. The loop ends when a page says no other
 * follows, and any failure drops everything collected so far, so callers get a whole listing or an
 * error. Both pagers refuse a page that promises more without a new cursor, since the loop itself
 * has no page limit.
 */
#include "server/cloud_sync/remote_listing.h"

#include <limits>

#include "common/async/task.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_sync/account_guard.h"

namespace tarvo::server::cloud_sync {

namespace cs = cloud_storage;
using nlohmann::json;

namespace {

// The load labels mark failed requests and the decode labels mark answers of the wrong shape, so
// an error text tells the two apart.
constexpr std::string_view kStageChangesLoad = "cloud_sync_stage=changes_load";
constexpr std::string_view kStageInventoryLoad = "cloud_sync_stage=inventory_load";
constexpr std::string_view kStageInventoryDecode = "cloud_sync_stage=inventory_decode";
constexpr std::string_view kStageChangesPageDecode = "cloud_sync_stage=changes_decode";
constexpr std::string_view kChangesStep = "GET changes";
constexpr std::string_view kInventoryStep = "GET items/page";

// The change page as the feed sends it; the members the fold reads have their types.
cs::CloudResult<void> check_change_page(const json& page) {
  using cs::AnswerType;
  // A false third value marks a member that may be missing; "items" and "hasMore" must be there. A
  // member that is present must still have the stated type.
  auto shape = cs::check_answer(page, kChangesStep,
                                {{"items", AnswerType::array},
                                 {"hasMore", AnswerType::boolean},
                                 {"deletedItems", AnswerType::array, false},
                                 {"deletedItemIds", AnswerType::array, false},
                                 {"retainLocalDeletedItemIds", AnswerType::array, false},
                                 {"changedItemCount", AnswerType::number, false},
                                 {"estimatedDownloadBytes", AnswerType::number, false},
                                 {"hasConflicts", AnswerType::boolean, false},
                                 {"latestRevision", AnswerType::text_or_null, false}});
  if (!shape) return shape;
  if (auto ok = cs::check_elements_with_id(page, "items", kChangesStep); !ok) return ok;
  if (auto ok = cs::check_elements_with_id(page, "deletedItems", kChangesStep); !ok) return ok;
  if (auto ok = cs::check_text_elements(page, "deletedItemIds", kChangesStep); !ok) return ok;
  return cs::check_text_elements(page, "retainLocalDeletedItemIds", kChangesStep);
}

// Answers 0 for a missing member and also for a negative or fractional number, which the page
// check lets through as a number: -1 and 1.5 both add nothing.
std::uint64_t unsigned_member(const json& page, const char* name) {
  auto it = page.find(name);
  return it != page.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The pointer refers into the element itself, so it is valid only while the page lives unchanged;
// null means no text id.
const std::string* id_of(const json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

template <class Each>
void for_each_in(const json& page, const char* name, Each each) {
  // Optional lists may be absent, in which case nothing is visited and callers need no check of
  // their own.
  auto it = page.find(name);
  if (it == page.end() || !it->is_array()) return;
  for (const auto& element : *it) each(element);
}

// How a pager takes in one page: true when another follows.
template <class Pager>
using TakePage = cs::CloudResult<bool> (Pager::*)(const json&);

// Asks for the page the pager names next until it says no other follows: the pager with every page taken.
// A failed ask comes under `stage`, a page the pager refuses with the pager's own error.
template <class Pager>
async::Task<cs::CloudResult<Pager>> read_pages(cs::CloudStorageSession session, Pager pager,
                                               TakePage<Pager> take, std::string stage) {
  for (;;) {
    // The path is asked for anew on each round, because the previous take has moved the pager's
    // cursor.
    auto page = co_await cs::send_cloud_storage_request(session, net::HttpMethod::get, pager.next_path(),
                                                        std::nullopt);
    if (!page) co_return tl::unexpected(staged_cloud_error(stage, std::move(page.error())));
    auto more = (pager.*take)(*page);
    if (!more) co_return tl::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // Moved out so that the collected items are not copied.
  co_return std::move(pager);
}

}  // namespace

cs::CloudError staged_cloud_error(std::string_view stage, cs::CloudError error) {
  error.error = staged_error(stage, error.error);
  return error;
}

// With no cursor the feed is asked from its start; with cursor "r5" the path is
// "changes?afterRevision=r5".
std::string ChangeFeedFold::next_path() const {
  return cursor_ ? "changes?afterRevision=" + *cursor_ : std::string("changes");
}

cs::CloudResult<bool> ChangeFeedFold::fold(const json& page) {
  // Checked whole before anything is folded: a page read in part would be taken for the feed's word.
  if (auto shape = check_change_page(page); !shape)
    return tl::unexpected(staged_cloud_error(kStageChangesPageDecode, std::move(shape.error())));
  // Wrapping sums: they are the cloud's own figures, replaced by the device's counts later.
  changed_ += unsigned_member(page, "changedItemCount");
  bytes_ += unsigned_member(page, "estimatedDownloadBytes");
  if (auto c = page.find("hasConflicts"); c != page.end() && c->is_boolean() && c->get<bool>())
    conflicts_ = true;
  // Items go in before this page's deletions, and the order decides the outcome. If page 1 deletes
  // "a" and page 2 lists it as an item, every deletion mark of "a" is dropped and it is live
  // again. If one page names "a" in both lists, the deletion below wins.
  for_each_in(page, "items", [this](const json& element) {
    const std::string* id = id_of(element);
    if (id == nullptr) return;
    items_[*id] = element;
    deleted_entries_.erase(*id);
    deleted_ids_.erase(*id);
    retained_ids_.erase(*id);
  });
  // Only details are stored here; an entry counts as a deletion only if its id also reaches
  // deleted_ids_, which merged() checks.
  for_each_in(page, "deletedItems", [this](const json& element) {
    if (const std::string* id = id_of(element)) deleted_entries_[*id] = element;
  });
  // Removing the item keeps an id from being reported as both changed and deleted.
  for_each_in(page, "deletedItemIds", [this](const json& element) {
    if (!element.is_string()) return;
    deleted_ids_.insert(element.get<std::string>());
    items_.erase(element.get<std::string>());
  });
  for_each_in(page, "retainLocalDeletedItemIds", [this](const json& element) {
    if (element.is_string()) retained_ids_.insert(element.get<std::string>());
  });
  // A missing or null revision keeps the last known one. As latest_ begins as the start revision,
  // a feed with nothing new still reports that revision.
  if (auto latest = page.find("latestRevision"); latest != page.end() && latest->is_string())
    latest_ = latest->get<std::string>();
  auto more = page.find("hasMore");
  if (more == page.end() || !more->is_boolean() || !more->get<bool>()) return false;
  // More pages are claimed, so the revision must differ from the one just asked with. Asked after
  // "r5" and told "r5" again, the loop would fetch the same page forever.
  if (!latest_ || latest_ == cursor_)
    return tl::unexpected(cs::CloudError::message(std::string(kFeedNotAdvancingText)));
  cursor_ = latest_;
  return true;
}

// The maps and sets are ordered, so each list comes out sorted by id with no id twice, whatever
// the page order was.
json ChangeFeedFold::merged() const {
  json out = json::object();
  auto& items = out["items"] = json::array();
  for (const auto& [id, item] : items_) items.push_back(item);
  auto& deleted_items = out["deletedItems"] = json::array();
  // Details whose id was never in "deletedItemIds", or was revived later, are left out.
  for (const auto& [id, entry] : deleted_entries_)
    if (deleted_ids_.contains(id)) deleted_items.push_back(entry);
  out["deletedItemIds"] = deleted_ids_;
  auto& retained = out["retainLocalDeletedItemIds"] = json::array();
  // Likewise, a wish to retain the local copy means something only for an id that is still deleted
  // at the end.
  for (const auto& id : retained_ids_)
    if (deleted_ids_.contains(id)) retained.push_back(id);
  out["changedItemCount"] = changed_;
  out["estimatedDownloadBytes"] = bytes_;
  out["hasConflicts"] = conflicts_;
  out["latestRevision"] = latest_ ? json(*latest_) : json(nullptr);
  return out;
}

// An absent start reads the whole feed; otherwise only changes after that revision are asked for.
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

// Items are appended before the cursor is checked, so after an error the pager may hold this
// page's items; read_pages discards it then.
cs::CloudResult<bool> InventoryPager::take(const json& page) {
  // The inventory decides what is missing from the cloud, so only a page read whole counts: without its
  // items or its word on a next page it is no page of the listing.
  auto shape = cs::check_answer(page, kInventoryStep,
                                {{"items", cs::AnswerType::array}, {"hasMore", cs::AnswerType::boolean}});
  if (!shape) return tl::unexpected(staged_cloud_error(kStageInventoryDecode, std::move(shape.error())));
  // Indexing a const page needs the key to exist, which the shape check above guarantees for
  // "items" and for "hasMore" below.
  auto decoded = remote_items_from_json(page["items"]);
  if (!decoded) {
    cs::CloudError error = cs::CloudError::unreadable_answer("answer of " + std::string(kInventoryStep) +
                                                             ": " + decoded.error().full_text());
    return tl::unexpected(staged_cloud_error(kStageInventoryDecode, std::move(error)));
  }
  // Appended in the order received, without removing duplicates: an id sent on two pages is held
  // twice.
  for (auto& item : *decoded) items_.push_back(std::move(item));
  // On the last page "nextCursor" is not looked at, so it may be missing or null there.
  if (!page["hasMore"].get<bool>()) return false;
  auto next = page.find("nextCursor");
  if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
    return tl::unexpected(cs::CloudError::message(std::string(kInventoryCursorInvalidText)));
  // A cursor equal to the one just used would ask for the same page again. The first page has no
  // cursor to compare with.
  if (cursor_ && *cursor_ == next->get_ref<const std::string&>())
    return tl::unexpected(cs::CloudError::message(std::string(kInventoryCursorStuckText)));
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
  // items() answers a reference into the pager, so the list is moved out explicitly.
  co_return std::move(pager->items());
}

}  // namespace tarvo::server::cloud_sync
