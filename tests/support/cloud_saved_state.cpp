// What the loopback cloud keeps across a restart of its program: the accounts' credentials and profile and
// the item store, as JSON. Item bytes may be anything (a skill's archive), so they are kept in base64.
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/account_fixture.h"
#include "support/cloud_fixture.h"

namespace tarvo::test {

namespace {

using nlohmann::json;

// Writes three things about an item: its bytes in base64, its digest and its generated size. An
// absent digest becomes JSON null, which content_from reads back as no digest, so absent and empty
// stay distinct. The head delay that apply_content_faults can set is not written.
json content_json(const StorageItem& item) {
  return {{"base64", base64_encode(item.content)}, {"digest", item.digest ? json(*item.digest) : json()},
          {"generatedSize", item.generated_size}};
}

// The object test comes first because json::value throws on anything but an object. A missing or
// non-string "base64" and undecodable text come back as a failed Result, while a "generatedSize"
// of the wrong type throws a json exception, which restore_state catches.
Result<StorageItem> content_from(const json& saved) {
  StorageItem item;
  if (!saved.is_object() || !saved.value("base64", json()).is_string()) return fail("an item's content is missing");
  auto bytes = base64_decode_text(saved["base64"].get<std::string>());
  if (!bytes) return fail("an item's content is no base64: " + bytes.error().message());
  item.content = std::move(*bytes);
  if (saved.value("digest", json()).is_string()) item.digest = saved["digest"].get<std::string>();
  item.generated_size = saved.value("generatedSize", std::uint64_t{0});
  return item;
}

// Works for any iterable container whose elements convert to JSON. Starting from json::array()
// makes an empty set come out as [] instead of null, and restore_state needs an array there to
// read a set back.
template <class Set>
json strings(const Set& set) {
  json out = json::array();
  for (const auto& s : set) out.push_back(s);
  return out;
}

}  // namespace

// The lock is held while the whole object is built, so tokens, keys and counters come from one
// moment. The member names must match those restore_state asks for, since it reads them with at().
json AccountApiFixture::saved_state() const {
  std::lock_guard lock(mutex_);
  return {{"accessTokens", strings(access_tokens_)}, {"refreshTokens", strings(refresh_tokens_)},
          {"sessionKeys", strings(session_keys_)},  {"issuedKeys", issued_keys_},
          {"issuedRefresh", issued_refresh_},       {"logins", logins_},
          {"user", user_},                          {"tenant", tenant_},
          {"serial", serial_},                      {"ordersCreated", orders_created_}};
}

void AccountApiFixture::restore_state(const json& saved) {
  // Read whole before anything changes (a missing member throws from here).
  auto access = saved.at("accessTokens").get<std::set<std::string>>();
  auto refresh = saved.at("refreshTokens").get<std::set<std::string>>();
  auto keys = saved.at("sessionKeys").get<std::set<std::string>>();
  auto issued_keys = saved.at("issuedKeys").get<std::vector<std::string>>();
  auto issued_refresh = saved.at("issuedRefresh").get<std::vector<std::string>>();
  auto logins = saved.at("logins").get<std::map<std::string, std::string>>();
  // These two are references into the saved document, not copies. They are copied into the members
  // under the lock, so the document has to outlive this call.
  const json& user = saved.at("user");
  const json& tenant = saved.at("tenant");
  const auto serial = saved.at("serial").get<std::uint64_t>();
  const auto orders = saved.at("ordersCreated").get<std::uint64_t>();
  // The lock is taken after the last read that can throw for a missing or mistyped member, so a
  // malformed document leaves the account fixture with its earlier state.
  std::lock_guard lock(mutex_);
  access_tokens_ = std::move(access);
  refresh_tokens_ = std::move(refresh);
  session_keys_ = std::move(keys);
  issued_keys_ = std::move(issued_keys);
  issued_refresh_ = std::move(issued_refresh);
  logins_ = std::move(logins);
  user_ = user;
  tenant_ = tenant;
  serial_ = serial;
  orders_created_ = orders;
}

// Upload sessions in progress, completed request ids, leases and fault switches are not part of
// the snapshot. The upload counter is, so after a restart from counter 3 the next session is
// "up_4" and an earlier id is not handed out again.
json CloudFixture::saved_state() const {
  json items = json::array(), contents = json::object(), changes = json::array();
  std::lock_guard lock(mutex_);
  for (const auto& item : stored_items_)
    items.push_back({{"id", item.id},
                     {"category", item.category},
                     {"logicalKey", item.logical_key},
                     {"displayName", item.display_name},
                     {"revision", item.revision},
                     {"deleted", item.deleted},
                     {"content", content_json(item.content)},
                     {"fields", item.fields}});
  // Contents are saved apart from the item records because the fixture keeps them in two
  // containers. The item id is the object's key here, and restore_state uses it as the map key
  // again.
  for (const auto& [id, item] : storage_items_) contents[id] = content_json(item);
  for (const auto& change : change_log_)
    changes.push_back({{"revision", change.revision},
                       {"itemId", change.item_id},
                       {"deleted", change.deleted},
                       {"sourceDeviceId", change.source_device_id},
                       {"retainLocal", change.retain_local}});
  // The account fixture takes its own mutex while this one is already held. The lock order is
  // therefore cloud first, then account; code holding the account's mutex must not wait for the
  // cloud's.
  return {{"account", account_.saved_state()},
          {"items", std::move(items)},
          {"contents", std::move(contents)},
          {"changes", std::move(changes)},
          {"devices", devices_},
          {"preferences", preferences_},
          {"conflicts", conflicts_},
          {"revisionCounter", revision_counter_},
          {"itemIdCounter", item_id_counter_},
          {"uploadCounter", upload_counter_}};
}

Status CloudFixture::restore_state(const json& saved) {
  // Everything is read before anything changes, so a broken file leaves the fresh cloud as it was.
  std::vector<StoredItem> items;
  std::map<std::string, StorageItem> contents;
  std::vector<StorageChange> changes;
  try {
    for (const auto& entry : saved.at("items")) {
      StoredItem item;
      item.id = entry.at("id").get<std::string>();
      item.category = entry.at("category").get<std::string>();
      item.logical_key = entry.at("logicalKey").get<std::string>();
      item.display_name = entry.at("displayName").get<std::string>();
      item.revision = entry.at("revision").get<std::string>();
      item.deleted = entry.at("deleted").get<bool>();
      auto content = content_from(entry.at("content"));
      // content_from reports bad content as a failed Result, not an exception, so it has to be
      // passed on by hand here; the catch below covers the JSON errors.
      if (!content) return fail(content.error());
      item.content = std::move(*content);
      item.fields = entry.at("fields");
      items.push_back(std::move(item));
    }
    for (const auto& [id, entry] : saved.at("contents").items()) {
      auto content = content_from(entry);
      if (!content) return fail(content.error());
      contents[id] = std::move(*content);
    }
    for (const auto& entry : saved.at("changes"))
      changes.push_back(StorageChange{entry.at("revision").get<std::uint64_t>(), entry.at("itemId").get<std::string>(),
                                      entry.at("deleted").get<bool>(), entry.at("sourceDeviceId").get<std::string>(),
                                      entry.at("retainLocal").get<bool>()});
    auto devices = saved.at("devices").get<std::map<std::string, json>>();
    auto conflicts = saved.at("conflicts").get<std::vector<json>>();
    // The counters must come back together with the items and the change log. With a saved
    // revisionCounter of 41 the next change gets "42"; a counter restarted at zero would hand out
    // revisions that clients have already passed.
    const auto revisions = saved.at("revisionCounter").get<std::uint64_t>();
    const auto item_ids = saved.at("itemIdCounter").get<std::uint64_t>();
    const auto uploads = saved.at("uploadCounter").get<std::uint64_t>();
    // The account goes first and outside this fixture's lock, as it locks itself. If its part is
    // malformed it throws here, before any of the cloud's own members has been assigned.
    account_.restore_state(saved.at("account"));
    std::lock_guard lock(mutex_);
    stored_items_ = std::move(items);
    storage_items_ = std::move(contents);
    change_log_ = std::move(changes);
    devices_ = std::move(devices);
    preferences_ = saved.at("preferences");
    conflicts_ = std::move(conflicts);
    revision_counter_ = revisions;
    item_id_counter_ = item_ids;
    upload_counter_ = uploads;
  } catch (const json::exception& e) {
    return fail(std::string("the saved cloud is malformed: ") + e.what());
  }
  return {};
}

}  // namespace tarvo::test
