// The cloud-storage API's item store of CloudFixture: items with their nineteen record fields, content and
// a deleted flag, one decimal revision counter, the change log the change feed pages through, the upload
// sessions (init, chunks, complete, abort) with the conflict copy of a stale base, merges, deletions with
// their base revision, restores, preferences, devices and the legal consent, and the fault switches.
#include <algorithm>
#include <cctype>
#include <map>

#include "common/json.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "support/cloud_fixture.h"

namespace tarvo::test {

namespace {

// The query's values, form-decoded.
std::map<std::string, std::string> query_values(const std::string& query) {
  // Maps each key to its value; when a key repeats, the last one wins, so "a=1&a=2" gives a = "2".
  // A key without "=" gets an empty value, which callers cannot tell from an absent key if they
  // test for emptiness.
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // The bound is inclusive, so a trailing "&" leads to one more round with an empty pair, which is
  // skipped below. For "a=1" the separator is taken to be at 3, the position moves to 4 and the
  // loop ends.
  while (at <= query.size() && !query.empty()) {
    auto amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    const auto eq = pair.find('=');
    // Decoding happens after the split at "&" and "=", so an escaped "%26" or "%3D" inside a value
    // stays data and does not cut the pair.
    auto decode = [](std::string text) {
      std::string out;
      for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts if two hex digits follow it; otherwise the percent sign is kept as it
        // stands. In "%2F" the index is 0 and 0 + 2 < 3 holds, so it becomes "/", whereas "%2"
        // stays two characters.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += text[i] == '+' ? ' ' : text[i];
        }
      }
      return out;
    };
    if (!pair.empty())
      out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    at = amp + 1;
  }
  return out;
}

// Stored bytes take precedence; a generated size matters when there are none. The bytes are then
// made by repeating the shared block and cutting the last piece: size 10 with a block of 4 gives 4
// + 4 + 2. The block must not be empty, or the loop would not advance.
std::string item_bytes(const StorageItem& item) {
  if (!item.content.empty() || item.generated_size == 0) return item.content;
  std::string out;
  const std::string& block = CloudFixture::generated_block();
  while (out.size() < item.generated_size)
    out.append(
        block, 0,
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), item.generated_size - out.size())));
  return out;
}

// The optional members of an item record, in their order, with what an absent one is.
const std::vector<std::pair<const char*, nlohmann::json>>& optional_fields() {
  // Built once, on the first call, and shared afterwards. item_record walks this list, so a record
  // carries all of these members even if the item has no fields, and a nullptr here shows up as
  // JSON null.
  static const std::vector<std::pair<const char*, nlohmann::json>> fields = {
      {"originalLogicalKey", nullptr},
      {"parentCategory", nullptr},
      {"parentLogicalKey", nullptr},
      {"legacyContentSha256", nullptr},
      {"legacyMemoryBuckets", nlohmann::json::array()},
      {"sourceMessageId", nullptr},
      {"artifactId", nullptr},
      {"originType", nullptr},
      {"contributingDeviceIds", nlohmann::json::array()},
      {"hasConflict", false},
      {"isConflictCopy", false},
      {"copyKind", ""}};
  return fields;
}

// The relation members an upload that changes nothing must repeat.
constexpr const char* kRelationFields[] = {"originalLogicalKey",  "parentCategory",  "parentLogicalKey",
                                           "legacyContentSha256", "sourceMessageId", "artifactId",
                                           "originType"};

// Builds the record the API shows for an item. The deleted flag is left out; callers that need it
// add it or report deletions separately.
nlohmann::json item_record(const StoredItem& item) {
  const std::uint64_t size =
      item.content.content.empty() ? item.content.generated_size : item.content.content.size();
  std::string digest = item.content.digest.value_or("");
  // A digest already set on the item is reported as it is. Otherwise it is computed from the
  // bytes, up to and including 64 MiB; a larger generated item gets an empty digest, which avoids
  // building all its bytes just to list it.
  if (digest.empty() && size <= (64u << 20)) digest = sha256_hex(item_bytes(item.content));
  nlohmann::json record{{"id", item.id},
                        {"category", item.category},
                        {"logicalKey", item.logical_key},
                        {"displayName", item.display_name},
                        {"revision", item.revision},
                        {"contentSha256", digest},
                        {"sizeBytes", size}};
  for (const auto& [name, absent] : optional_fields()) {
    // The fields may be some other JSON type, for instance null, and find is then not used. A
    // member present with the value null is reported as null, not replaced by the default.
    auto it = item.fields.is_object() ? item.fields.find(name) : item.fields.end();
    record[name] = item.fields.is_object() && it != item.fields.end() ? *it : absent;
  }
  return record;
}

std::string data_answer(const nlohmann::json& data) { return nlohmann::json{{"data", data}}.dump(); }

std::pair<int, std::string> error_answer(int status, const char* code, const char* message) {
  return {status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump()};
}

bool is_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that is empty or not purely decimal counts as 0, so a change request without
// "afterRevision" starts from the beginning of the feed.
std::uint64_t revision_value(const std::string& text) { return is_digits(text) ? std::stoull(text) : 0; }

// A missing member, a null, another type and a body that is no object all read as an empty string.
// Request handlers rely on this to read bodies that failed to parse without a check of their own.
std::string text_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Counts up before formatting, so a counter at 7 yields "8". It takes no lock; the callers here
// already hold the mutex.
std::string CloudFixture::next_storage_revision() { return std::to_string(++revision_counter_); }

// The id follows from the counter alone, so a run with the same order of calls gets the same ids.
// With the counter at 1 the product is 2654435761, whose remainder by 64 is 49, and the first
// character after the prefix is "n". The alphabet has 64 characters, so the remainder is a valid
// index.
std::string CloudFixture::new_storage_item_id() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
  std::string id = "csitem_";
  std::uint64_t n = ++item_id_counter_ * 2654435761u;
  for (int i = 0; i < 24; ++i) {
    id += kAlphabet[n % 64];
    n = n / 64 + static_cast<std::uint64_t>(i) * 7919u + item_id_counter_;
  }
  return id;
}

// The log entry takes its number from the item's revision text, so an item must have its new
// revision before it is logged; otherwise the feed would place the change at the old number.
void CloudFixture::log_storage_change(const StoredItem& item, bool deleted, std::string device, bool retain) {
  change_log_.push_back(
      StorageChange{revision_value(item.revision), item.id, deleted, std::move(device), retain});
}

// Deleted items are found too, which restore and repeated deletes depend on. The pointer leads
// into the item vector and is good until that vector grows, so don't keep it across a push_back.
StoredItem* CloudFixture::find_stored_item(const std::string& id) {
  for (auto& item : stored_items_)
    if (item.id == id) return &item;
  return nullptr;
}

// Inserts or replaces an item by id, for tests that set up the store. The content and the log
// entry are written before the item is moved into the list, since nothing may be read from it
// after that.
void CloudFixture::put_stored_item(StoredItem item) {
  std::lock_guard lock(mutex_);
  storage_items_[item.id] = item.content;
  // Revisions written by a test move the counter on, so the feed's order holds.
  revision_counter_ = std::max(revision_counter_, revision_value(item.revision));
  // A revision that is no decimal number is replaced by the next one. With the counter at 5, an
  // item with revision "12" moves the counter to 12 and the next change is "13"; an item with no
  // revision would get "6".
  if (!is_digits(item.revision)) item.revision = next_storage_revision();
  log_storage_change(item, item.deleted, "", false);
  if (StoredItem* existing = find_stored_item(item.id)) {
    *existing = std::move(item);
    return;
  }
  stored_items_.push_back(std::move(item));
}

void CloudFixture::set_storage_faults(StorageFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

void CloudFixture::set_changes_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  // The floor of 1 keeps paging moving: a page size of 0 would answer no changes and still say
  // that more are waiting.
  changes_page_size_ = std::max<std::size_t>(size, 1);
}

// The legal-requirements API is the tenant service's: the account fixture on the same server answers it.
void CloudFixture::set_legal_consent_status(std::string status) {
  account_.set_legal_consent_status(std::move(status));
}

std::vector<nlohmann::json> CloudFixture::legal_decisions() const { return account_.legal_decisions(); }

// Unlike the listing requests, this returns live and deleted items together, so the flag is added
// to each record to tell them apart.
std::vector<nlohmann::json> CloudFixture::stored_item_records() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& item : stored_items_) {
    nlohmann::json record = item_record(item);
    record["deleted"] = item.deleted;
    out.push_back(std::move(record));
  }
  return out;
}

void CloudFixture::apply_content_faults(StorageItem& item) const {
  // The false digest keeps the length of a SHA-256 in hex, so it differs from a real one in value
  // and not in shape.
  if (faults_.wrong_digest) item.digest = std::string(64, '0');
  if (faults_.late_head.count() > 0) item.head_delay = faults_.late_head;
}

// Answers one page of the change feed. With the log 3:A, 4:B, 5:A, a request after 2 reduces to
// 4:B, 5:A. At page size 1 the answer is B with latestRevision "4" and hasMore true, and asking
// after 4 then gives A. The caller holds the lock.
nlohmann::json CloudFixture::changes_page(const std::string& after) {
  const std::uint64_t from = revision_value(after);
  // The latest change of each item after the revision, oldest first.
  std::vector<const StorageChange*> latest;
  for (const auto& change : change_log_) {
    if (change.revision <= from) continue;
    // An earlier change of the same item is dropped before the newer one is added, so an item
    // appears at most once in a page. The pointers lead into the change log, which must not grow
    // while they are in use.
    latest.erase(std::remove_if(latest.begin(), latest.end(),
                                [&](const StorageChange* c) { return c->item_id == change.item_id; }),
                 latest.end());
    latest.push_back(&change);
  }
  // Log order is not enough: put_stored_item logs the revision a test wrote, which may be lower
  // than one logged before it.
  std::sort(latest.begin(), latest.end(), [](auto* a, auto* b) { return a->revision < b->revision; });
  // This must be worked out before the list is cut, as the size no longer tells afterwards.
  const bool more = latest.size() > changes_page_size_;
  if (more) latest.resize(changes_page_size_);
  nlohmann::json items = nlohmann::json::array(), deleted_items = nlohmann::json::array(),
                 deleted_ids = nlohmann::json::array(), retained = nlohmann::json::array(),
                 devices = nlohmann::json::array();
  // With nothing to report the answer moves up to the counter, but not below where the client
  // already is. With changes it is the highest revision of this page alone; answering the counter
  // there would make the client skip the remaining pages.
  std::uint64_t bytes = 0, highest = latest.empty() ? std::max(from, revision_counter_) : 0;
  bool conflicts = false;
  for (const StorageChange* change : latest) {
    highest = std::max(highest, change->revision);
    // The record is built from the item as it is now, not as it was at the change. A change whose
    // item is gone adds no entry, yet it still moves the latest revision and counts in
    // changedItemCount.
    const StoredItem* item = find_stored_item(change->item_id);
    if (item == nullptr) continue;
    if (!change->source_device_id.empty() &&
        std::find(devices.begin(), devices.end(), change->source_device_id) == devices.end())
      devices.push_back(change->source_device_id);
    // Deletions are listed as full entries and again as bare ids; those deleted with retainLocal
    // appear in a third list as well. They add nothing to the download estimate.
    if (change->deleted) {
      deleted_items.push_back(
          {{"id", item->id}, {"category", item->category}, {"sourceDeviceId", change->source_device_id}});
      deleted_ids.push_back(item->id);
      if (change->retain_local) retained.push_back(item->id);
      continue;
    }
    nlohmann::json record = item_record(*item);
    record["sourceDeviceId"] = change->source_device_id;
    bytes += record["sizeBytes"].get<std::uint64_t>();
    conflicts = conflicts || record["hasConflict"].get<bool>();
    items.push_back(std::move(record));
  }
  // With this fault the answer repeats the revision the client sent and claims more pages, so a
  // client that follows it gets the same page again.
  if (faults_.unmoved_latest_revision) highest = from;
  return {{"items", faults_.null_items ? nlohmann::json() : items},
          {"deletedItems", deleted_items},
          {"deletedItemIds", deleted_ids},
          {"retainLocalDeletedItemIds", retained},
          {"changedItemCount", latest.size()},
          {"estimatedDownloadBytes", bytes},
          {"hasConflicts", conflicts},
          {"latestRevision", std::to_string(highest)},
          {"hasMore", more || faults_.unmoved_latest_revision},
          {"sourceDevices", devices}};
}

// A memory item stays attached to every legacy memory project it belonged to: a new revision that names
// another project as its parent keeps the earlier ones in "legacyMemoryBuckets", as the service does, so
// that each device's own project still finds the item its own.
static void keep_legacy_memory_buckets(const nlohmann::json& earlier, nlohmann::json& fields) {
  // For example, an item with the buckets ["p1"] and the parent "p2" that is now uploaded under
  // "p3" ends with ["p1", "p2"]. The helper skips empty names and repeats, and keeps the order in
  // which they were first seen.
  std::vector<std::string> buckets;
  auto add = [&](const std::string& bucket) {
    if (!bucket.empty() && std::find(buckets.begin(), buckets.end(), bucket) == buckets.end())
      buckets.push_back(bucket);
  };
  if (earlier.is_object() && earlier.contains("legacyMemoryBuckets") &&
      earlier["legacyMemoryBuckets"].is_array())
    for (const auto& bucket : earlier["legacyMemoryBuckets"])
      if (bucket.is_string()) add(bucket.get<std::string>());
  if (text_member(earlier, "parentCategory") == "legacy-memory-project")
    add(text_member(earlier, "parentLogicalKey"));
  const std::string parent = text_member(fields, "parentCategory") == "legacy-memory-project"
                                 ? text_member(fields, "parentLogicalKey")
                                 : "";
  // The new parent is taken out because the item already belongs to it through its parent members.
  // When the new parent is no legacy memory project this is an empty string, which the list cannot
  // contain, so nothing is removed.
  buckets.erase(std::remove(buckets.begin(), buckets.end(), parent), buckets.end());
  if (!buckets.empty()) fields["legacyMemoryBuckets"] = buckets;
}

// A finished upload: the content becomes a new revision of its item, a new item, or, over a stale base, a
// conflict copy of its own beside the item.
nlohmann::json CloudFixture::complete_upload(const StorageUpload& upload, const std::string& device) {
  const nlohmann::json& init = upload.init;
  const std::string category = text_member(init, "category");
  const std::string key = text_member(init, "logicalKey");
  StoredItem* current = nullptr;
  // Deleted items do not match, so an upload under a deleted item's key creates a new item with a
  // new id and leaves the deleted one alone.
  for (auto& item : stored_items_)
    if (!item.deleted && item.category == category && item.logical_key == key) current = &item;
  const std::string base = text_member(init, "baseRevision");
  // An upload without a base counts as stale when a live item already has the key. If the item is
  // at "7" and the base is "5", the upload becomes a separate conflict copy and the item stays at
  // "7".
  const bool stale = current != nullptr && base != current->revision;
  StoredItem item;
  nlohmann::json earlier_fields = nlohmann::json::object();
  if (current != nullptr && !stale) {
    item = *current;
    earlier_fields = current->fields;
  } else {
    // The id has to exist before the key is built, since a conflict copy's key contains it:
    // ".cloud-conflicts/", the id, "/" and the original key. That also keeps the copies of several
    // stale uploads apart.
    item.id = new_storage_item_id();
    item.category = category;
    item.logical_key = stale ? ".cloud-conflicts/" + item.id + "/" + key : key;
  }
  item.display_name = text_member(init, "displayName");
  item.revision = next_storage_revision();
  item.content = StorageItem{};
  item.content.content = upload.bytes;
  item.content.digest = sha256_hex(upload.bytes);
  // The fields start empty even for a new revision, so relation members the upload does not send
  // are dropped. Earlier legacy memory buckets are the exception, and they are carried over below.
  item.fields = nlohmann::json::object();
  for (const char* name : kRelationFields)
    if (init.contains(name) && !init[name].is_null()) item.fields[name] = init[name];
  if (stale) {
    // The copy's key is its own: the original's (possibly shortened) key does not travel with it.
    item.fields.erase("originalLogicalKey");
    item.fields["copyKind"] = "conflict";
    item.fields["isConflictCopy"] = true;
    item.fields["hasConflict"] = true;
  } else if (init.contains("copyKind") && init["copyKind"].is_string()) {
    item.fields["copyKind"] = init["copyKind"];
  }
  if (!device.empty()) item.fields["contributingDeviceIds"] = nlohmann::json::array({device});
  // Runs after the relation members are set because it reads the new parent from them. For a new
  // item or a conflict copy the earlier fields are an empty object, so no buckets are added.
  keep_legacy_memory_buckets(earlier_fields, item.fields);
  storage_items_[item.id] = item.content;
  log_storage_change(item, false, device, false);
  if (StoredItem* existing = find_stored_item(item.id)) {
    *existing = item;
  } else {
    stored_items_.push_back(item);
  }
  return {{"item", item_record(item)}, {"conflictPreserved", stale}};
}

// Routes a cloud-storage request to the store. An empty result means that the store has no answer
// of its own and leaves the request to the caller; an error is a real answer with its status.
std::optional<std::pair<int, std::string>> CloudFixture::store_answer(const TestRequest& request) {
  const std::string root = "/v1/cloud-storage/";
  if (request.path.rfind(root, 0) != 0) return std::nullopt;
  const std::string path = request.path.substr(root.size());
  const auto query = query_values(request.query);
  auto value = [&](const char* key) -> std::string {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  const std::string device = request.header("X-Tarvo-Device-Id");
  // Parsing without exceptions turns an empty or binary body, such as a chunk, into a discarded
  // value that is no object. The chunk branch uses the raw request body instead.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // Held for the whole request, so each one is applied as a unit. The helpers called from here,
  // such as complete_upload, changes_page and lease_answer, count on it and do not lock
  // themselves.
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && (path == "items" || path == "items/page")) {
    const bool deleted = path == "items" && value("deleted") == "true";
    std::vector<nlohmann::json> listed;
    for (const auto& item : stored_items_)
      if (item.deleted == deleted && (value("category").empty() || item.category == value("category")))
        listed.push_back(item_record(item));
    if (path == "items") return std::pair{200, data_answer({{"items", listed}})};
    std::size_t start = 0;
    if (!value("afterId").empty()) {
      // An unknown cursor leaves the start at the end of the list and gives an empty last page.
      // With five items and a page size of 2, a cursor on the second item gives items three and
      // four, hasMore true and the fourth's id as the next cursor.
      start = listed.size();
      for (std::size_t i = 0; i < listed.size(); ++i)
        if (listed[i]["id"] == value("afterId")) start = i + 1;
    }
    const std::size_t end = std::min(listed.size(), start + page_size_);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = start; i < end; ++i) page.push_back(listed[i]);
    const bool more = end < listed.size();
    nlohmann::json cursor = more ? page.back()["id"] : nlohmann::json();
    if (more && faults_.empty_next_cursor) cursor = "";
    return std::pair{200, data_answer({{"items", faults_.null_items ? nlohmann::json() : page},
                                       {"hasMore", more},
                                       {"nextCursor", cursor}})};
  }
  if (request.method == "GET" && path == "changes")
    return std::pair{200, data_answer(changes_page(value("afterRevision")))};
  if (request.method == "POST" && path == "uploads/init") {
    if (faults_.memory_bucket_limit_on_init) return error_answer(409, "memory_bucket_limit", "记忆空间已满");
    const std::string request_id = text_member(body, "clientRequestId");
    // A request already completed with the same content, or an upload that repeats the current revision
    // exactly, finishes at once without a new revision.
    if (auto done = completed_requests_.find(request_id);
        !request_id.empty() && done != completed_requests_.end() &&
        done->second.first == text_member(body, "contentSha256"))
      return std::pair{
          200, data_answer({{"id", "up_done"},
                            {"status", "completed"},
                            {"completion", faults_.completed_without_completion ? nlohmann::json()
                                                                                : done->second.second}})};
    for (const auto& item : stored_items_) {
      if (item.deleted || item.category != text_member(body, "category") ||
          item.logical_key != text_member(body, "logicalKey"))
        continue;
      const nlohmann::json record = item_record(item);
      bool same = record["revision"] == text_member(body, "baseRevision") &&
                  record["contentSha256"] == text_member(body, "contentSha256") &&
                  record["displayName"] == text_member(body, "displayName");
      // A relation member missing from the body is compared as null, which is also what the record
      // shows for an absent one. Leaving out a member the item does have therefore makes the
      // upload a change.
      for (const char* name : kRelationFields)
        same = same && record[name] == (body.contains(name) ? body[name] : nlohmann::json());
      if (same) {
        nlohmann::json completion{{"item", record}, {"conflictPreserved", false}};
        if (faults_.completed_without_completion) completion = nullptr;
        return std::pair{
            200, data_answer({{"id", "up_same"}, {"status", "completed"}, {"completion", completion}})};
      }
    }
    const std::string id = "up_" + std::to_string(++upload_counter_);
    // The whole init body is kept with the session because completion takes the category, key,
    // base revision and expected hash from it. With the init_without_id fault the session is
    // opened all the same; only the answer lacks its id.
    uploads_[id] = StorageUpload{body, "", 0};
    if (faults_.init_without_id) return std::pair{200, data_answer({{"status", "pending"}})};
    return std::pair{200, data_answer({{"id", id}, {"status", "pending"}})};
  }
  if (path.rfind("uploads/", 0) == 0) {
    // The 8 is the length of "uploads/". For "uploads/up_3/chunks/0" the id is "up_3" and the tail
    // is "/chunks/0"; without a further slash the tail is empty.
    const std::string rest = path.substr(8);
    const auto slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    auto upload = uploads_.find(id);
    // Sessions the store did not open get the plain answer, as requests made up by a client test do.
    if (upload == uploads_.end()) return std::nullopt;
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    if (request.method == "DELETE" && tail.empty()) {
      uploads_.erase(upload);
      return std::pair{204, std::string()};
    }
    if (request.method == "PUT" && tail.rfind("/chunks/", 0) == 0) {
      const std::string n = tail.substr(8);
      // Chunks are numbered from 0 and must arrive in order: after two chunks only number 2 is
      // taken. Sending a chunk again that was already stored is refused too, so its bytes are not
      // appended twice.
      if (!is_digits(n) || std::stoull(n) != upload->second.chunks)
        return error_answer(400, "chunk_out_of_order", "分片序号不正确");
      // The fault clears itself before answering and the chunk count stays as it was, so a retry
      // with the same number is accepted.
      if (faults_.failing_chunk && *faults_.failing_chunk == upload->second.chunks) {
        faults_.failing_chunk.reset();
        return error_answer(503, "chunk_unavailable", "分片暂时无法写入");
      }
      if (request.body.size() > 8388608) return error_answer(413, "chunk_too_large", "分片过大");
      upload->second.bytes += request.body;
      ++upload->second.chunks;
      return std::pair{200, data_answer({{"received", upload->second.chunks}})};
    }
    if (request.method == "POST" && tail == "/complete") {
      // A copy is needed because the session is erased before its content is used. On a hash
      // mismatch the session is not erased and stays open, so the client can still abort it.
      const StorageUpload done = upload->second;
      if (sha256_hex(done.bytes) != text_member(done.init, "contentSha256"))
        return error_answer(422, "content_mismatch", "上传内容校验失败");
      uploads_.erase(upload);
      nlohmann::json completion = complete_upload(done, device);
      const std::string request_id = text_member(done.init, "clientRequestId");
      // Remembered so that a later init with the same request id and hash gets this completion
      // back instead of producing another revision.
      if (!request_id.empty()) completed_requests_[request_id] = {sha256_hex(done.bytes), completion};
      return std::pair{200, data_answer(completion)};
    }
  }
  if (request.method == "POST" && path == "sync/merge") {
    StoredItem* item = find_stored_item(text_member(body, "itemId"));
    auto upload = uploads_.find(text_member(body, "mergedUploadId"));
    if (item == nullptr || upload == uploads_.end()) return error_answer(404, "not_found", "合并目标不存在");
    // The base must equal the current revision, and a missing one does not. The refusal comes
    // before any change, so the uploaded bytes remain available for another merge attempt.
    if (item->revision != text_member(body, "baseRevision"))
      return error_answer(409, "revision_conflict", "云端版本已变化");
    item->revision = next_storage_revision();
    // The merged bytes come straight from the session, without a call to complete it, and the
    // session is used up below. The item's other fields stay, apart from the contributing devices
    // if the request names them.
    item->content = StorageItem{};
    item->content.content = upload->second.bytes;
    item->content.digest = sha256_hex(upload->second.bytes);
    if (!item->fields.is_object()) item->fields = nlohmann::json::object();
    if (body.contains("contributingDeviceIds"))
      item->fields["contributingDeviceIds"] = body["contributingDeviceIds"];
    storage_items_[item->id] = item->content;
    uploads_.erase(upload);
    log_storage_change(*item, false, device, false);
    return std::pair{200, data_answer({{"item", item_record(*item)}})};
  }
  // The test for a further slash after the 6 characters of "items/" keeps longer paths, such as a
  // restore, out of this branch.
  if (path.rfind("items/", 0) == 0 && path.find('/', 6) == std::string::npos && request.method == "DELETE") {
    StoredItem* item = find_stored_item(path.substr(6));
    // An item the store does not hold is answered as deleted, as the service does for a repeat.
    if (item == nullptr) return std::pair{200, data_answer({{"id", path.substr(6)}, {"deleted", true}})};
    // A repeated delete makes no new revision and no log entry, so other devices do not see the
    // deletion again as a new change.
    if (item->deleted) return std::pair{200, data_answer({{"id", item->id}, {"deleted", true}})};
    // A delete without a base revision is not checked for staleness. The fault switch lets a stale
    // one through as well.
    if (!value("baseRevision").empty() && value("baseRevision") != item->revision &&
        !faults_.stale_delete_accepted)
      return error_answer(409, "revision_conflict", "云端版本已变化");
    // The record stays in the list with its content. The change feed needs it to report the
    // deletion, and a restore simply turns the flag back.
    item->deleted = true;
    item->revision = next_storage_revision();
    log_storage_change(*item, true, device, value("retainLocal") == "true");
    return std::pair{200, data_answer({{"id", item->id}, {"deleted", true}})};
  }
  const std::string restore = "/restore";
  // The size test requires at least one character of id between "items/" and "/restore": 6 + 8 is
  // 14, so the path must have 15 or more.
  if (request.method == "POST" && path.rfind("items/", 0) == 0 && path.size() > 6 + restore.size() &&
      path.compare(path.size() - restore.size(), restore.size(), restore) == 0) {
    StoredItem* item = find_stored_item(path.substr(6, path.size() - 6 - restore.size()));
    if (item == nullptr) return error_answer(404, "item_not_found", "云端项目不存在");
    item->deleted = false;
    item->revision = next_storage_revision();
    // A restore is logged as an ordinary change under a new revision. The feed keeps an item's
    // latest change, so this entry replaces the deletion for clients that had not read it yet.
    log_storage_change(*item, false, device, false);
    return std::pair{200, data_answer({{"item", item_record(*item)}})};
  }
  if (request.method == "GET" && path == "conflicts")
    return std::pair{200, data_answer({{"items", conflicts_}, {"hasMore", false}})};
  const std::string resolve = "/resolve";
  if (request.method == "POST" && path.rfind("conflicts/", 0) == 0 && path.size() > 10 + resolve.size() &&
      path.compare(path.size() - resolve.size(), resolve.size(), resolve) == 0) {
    const std::string id = path.substr(10, path.size() - 10 - resolve.size());
    for (auto it = conflicts_.begin(); it != conflicts_.end(); ++it)
      if (it->value("id", "") == id) {
        // Erasing invalidates the iterator, so the function returns at once instead of continuing
        // the loop. Only the conflict entry goes; the stored items are not touched.
        conflicts_.erase(it);
        return std::pair{200, data_answer({{"id", id}, {"resolved", true}})};
      }
    return error_answer(404, "conflict_not_found", "冲突不存在");
  }
  if (path == "preferences" && (request.method == "GET" || request.method == "PUT")) {
    // A PUT is kept as sent and echoed; the next GET answers it.
    if (request.method == "PUT") preferences_ = body;
    return std::pair{200, data_answer(preferences_)};
  }
  // Devices: a request that names its device (a touch, an upload, a lease) makes it known; GET devices
  // lists them, marking the caller's own.
  const std::string device_name = request.header("X-Tarvo-Device-Name");
  if (!device.empty() && !device_name.empty()) {
    // Indexing adds a null entry for a new device, which the next line turns into a record.
    auto& known = devices_[device];
    if (!known.is_object()) known = {{"id", device}, {"name", device_name}};
    // Once a PUT has renamed the device, the "renamed" flag keeps the name in the request header
    // from overwriting the chosen one.
    if (!known.value("renamed", false)) known["name"] = device_name;
    known["lastSeenAt"] = format_rfc3339(std::chrono::system_clock::now());
  }
  if (request.method == "POST" && path == "devices/touch")
    return std::pair{200, data_answer(nlohmann::json::object())};
  if (request.method == "GET" && path == "devices") {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, record] : devices_) {
      nlohmann::json entry = {{"id", id}, {"name", record.value("name", id)}, {"lastSeenAt", record.value("lastSeenAt", "")},
                              {"current", id == device}};
      items.push_back(std::move(entry));
    }
    return std::pair{200, data_answer({{"items", items}})};
  }
  if (path.rfind("devices/", 0) == 0 && path.find('/', 8) == std::string::npos &&
      (request.method == "PUT" || request.method == "DELETE")) {
    // A device the store never saw is answered as before it kept devices (the plain success).
    auto it = devices_.find(path.substr(8));
    if (it == devices_.end())
      return request.method == "DELETE"
                 ? std::optional(std::pair{200, data_answer({{"id", path.substr(8)}, {"deleted", true}})})
                 : std::nullopt;
    if (request.method == "DELETE") {
      devices_.erase(it);
      return std::pair{200, data_answer({{"deleted", true}})};
    }
    if (body.is_object() && body.contains("name") && body["name"].is_string()) {
      it->second["name"] = body["name"];
      it->second["renamed"] = true;
    }
    return std::pair{200, data_answer({{"id", it->first}, {"name", it->second.value("name", it->first)}})};
  }
  if (request.method == "POST" && path == "execution-leases") {
    // The body is recorded before it is judged, so refused lease requests are recorded too. The
    // notification wakes threads waiting on the condition variable.
    lease_bodies_.push_back(body);
    lease_cv_.notify_all();
    return lease_answer(body, device);
  }
  return std::nullopt;
}

// ---- the execution-lease service ----

std::pair<int, std::string> CloudFixture::lease_answer(const nlohmann::json& body,
                                                       const std::string& device) {
  const std::string type = text_member(body, "resourceType");
  const std::string id = text_member(body, "resourceId");
  const bool has_token = body.is_object() && body.contains("leaseToken") && body["leaseToken"].is_string();
  // An acquire is recognised by an integer ttlSeconds without a token. With a token, the same
  // member is the length of a renewal.
  const bool acquire =
      body.is_object() && !has_token && body.contains("ttlSeconds") && body["ttlSeconds"].is_number_integer();
  const bool transfer = body.is_object() && body.contains("transfer") && body["transfer"] == true;
  // Every lease call names its resource, and is an acquire, a call on a lease it holds, or a transfer;
  // the service refuses anything else instead of taking it for one.
  auto blank = [](const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; };
  if (blank(type) || blank(id) || (!has_token && !acquire && !transfer))
    return error_answer(400, "invalid_request", "执行租约请求缺少 resourceType、resourceId 或调用方式");
  // What is left here is a transfer without a token or ttl. It is accepted without creating or
  // changing a lease.
  if (!has_token && !acquire) return std::pair{200, data_answer({{"accepted", true}})};
  const auto now = std::chrono::steady_clock::now() + lease_clock_offset_;
  // The line break separates the two parts, so type "a" with id "bc" and type "ab" with id "c" do
  // not share a lease.
  const std::string resource = type + "\n" + id;
  auto held = leases_.find(resource);
  // Expired leases are removed when their resource is next asked for, not by a timer. A lease ends
  // at its expiry instant, not after it. The iterator is reset because the erased one may not be
  // used below.
  if (held != leases_.end() && held->second.expires <= now) {
    leases_.erase(held);
    held = leases_.end();
  }
  auto expiry_text = [&](std::int64_t ttl) {
    // The answer needs calendar time while expiry is measured on the steady clock, so the test
    // offset is added to both to keep them in step.
    return format_rfc3339(std::chrono::system_clock::now() + lease_clock_offset_ + std::chrono::seconds(ttl));
  };
  if (acquire) {
    const std::int64_t ttl = std::max<std::int64_t>(body["ttlSeconds"].get<std::int64_t>(), 1);
    std::optional<std::string> scheduled;
    if (body.contains("scheduledFor") && body["scheduledFor"].is_string())
      scheduled = body["scheduledFor"].get<std::string>();
    // Checked before the holder, so a scheduled run that is done is reported as such even while
    // another device holds the resource.
    if (scheduled && completed_runs_.contains(resource + "\n" + *scheduled))
      return std::pair{200, data_answer({{"alreadyCompleted", true}})};
    if (held != leases_.end() && held->second.device != device)
      return error_answer(409, "execution_lease_held", "该任务正在其他设备上执行");
    // The device that already holds the lease may acquire it again. It then gets a new token, and
    // calls with the old one are refused.
    HeldLease lease{"lease_" + std::to_string(++lease_counter_), device, now + std::chrono::seconds(ttl),
                    scheduled};
    leases_[resource] = lease;
    return std::pair{
        200,
        data_answer({{"leaseToken", lease.token}, {"expiresAt", expiry_text(ttl)}, {"ttlSeconds", ttl}})};
  }
  const std::string token = body["leaseToken"].get<std::string>();
  if (held == leases_.end() || held->second.token != token || held->second.device != device)
    return error_answer(409, "execution_lease_held", "执行租约已失效");
  // Completion is handled before release because one call may carry both, and the release erases
  // the lease that holds the scheduled time. A lease acquired without scheduledFor leaves no
  // completed run behind, and completing alone does not end the lease.
  if (body.value("completed", false) == true) {
    if (held->second.scheduled_for) completed_runs_.insert(resource + "\n" + *held->second.scheduled_for);
  }
  if (body.value("release", false) == true) {
    leases_.erase(held);
    return std::pair{200, data_answer({{"released", true}})};
  }
  // A renewal counts from now, not from the old expiry. Without an integer ttlSeconds it lasts 120
  // seconds, and a value of 0 or less becomes 1.
  const std::int64_t ttl = body.contains("ttlSeconds") && body["ttlSeconds"].is_number_integer()
                               ? std::max<std::int64_t>(body["ttlSeconds"].get<std::int64_t>(), 1)
                               : 120;
  held->second.expires = now + std::chrono::seconds(ttl);
  return std::pair{
      200, data_answer({{"leaseToken", token}, {"expiresAt", expiry_text(ttl)}, {"ttlSeconds", ttl}})};
}

void CloudFixture::note_scripted_grant(const nlohmann::json& body, int status, const std::string& answer,
                                       const std::string& device) {
  // Enters a lease granted by a scripted answer into the same table as the store's own, so later
  // renewals and lease_holder see it. It takes no lock itself.
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  // The grant may be wrapped in "data" or be the whole answer. An answer that does not parse
  // yields an empty token and is ignored below.
  const nlohmann::json* data = parsed.is_object() && parsed.contains("data") ? &parsed["data"] : &parsed;
  const std::string token = text_member(*data, "leaseToken");
  const std::string type = text_member(body, "resourceType");
  const std::string id = text_member(body, "resourceId");
  // A request that already carries a token is a call on an existing lease and not a new grant, so
  // it is not recorded.
  if (status != 200 || token.empty() || type.empty() || id.empty() || text_member(body, "leaseToken") != "")
    return;
  std::optional<std::string> scheduled;
  if (body.contains("scheduledFor") && body["scheduledFor"].is_string())
    scheduled = body["scheduledFor"].get<std::string>();
  // The lease runs for 120 seconds whatever lifetime the scripted answer states, and it replaces
  // any lease the resource had.
  leases_[type + "\n" + id] = HeldLease{
      token, device, std::chrono::steady_clock::now() + lease_clock_offset_ + std::chrono::seconds(120),
      scheduled};
}

void CloudFixture::advance_lease_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  // Steps add up: advancing by 100 and then by 30 seconds puts the lease clock 130 ahead, and a
  // 120-second lease taken before that has expired.
  lease_clock_offset_ += by;
}

std::optional<std::string> CloudFixture::lease_holder(const std::string& resource_type,
                                                      const std::string& resource_id) const {
  std::lock_guard lock(mutex_);
  const auto held = leases_.find(resource_type + "\n" + resource_id);
  // Being const, this does not remove an expired lease but treats it as absent, with the same
  // boundary as lease_answer.
  if (held == leases_.end() || held->second.expires <= std::chrono::steady_clock::now() + lease_clock_offset_)
    return std::nullopt;
  return held->second.device;
}

// ---- the session-key check ----

bool CloudFixture::storage_key_refused(const TestRequest& request) const {
  // With the check off no request is refused here. With it on, a missing header or another scheme
  // is refused before the account fixture is asked about the key, which starts after the 7
  // characters of "Bearer ".
  if (!storage_key_check_) return false;
  const std::string auth = request.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return true;
  return !account_.accepts_session_key(auth.substr(7));
}

void CloudFixture::reset_next_storage_request(std::string method, std::string path_prefix, int times) {
  std::lock_guard lock(mutex_);
  reset_next_ = std::pair{std::move(method), std::move(path_prefix)};
  resets_left_ = times;
  if (times <= 0) reset_next_.reset();  // none left: the cut is over
}

void CloudFixture::set_storage_preferences(nlohmann::json preferences) {
  std::lock_guard lock(mutex_);
  preferences_ = std::move(preferences);
}

void CloudFixture::set_storage_key_check(bool on) {
  std::lock_guard lock(mutex_);
  storage_key_check_ = on;
}

}  // namespace tarvo::test
