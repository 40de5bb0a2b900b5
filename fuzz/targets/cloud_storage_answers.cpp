// The cloud-storage service's answers as the client and the sync steps read them: any body, under a
// success or an error status, is a value, the unreadable answer or the error envelope, never a crash; and
// whatever a listing page, a change page, the preferences, an upload's answer or a delete's answer holds,
// a page is either taken whole or refused as unreadable (a refused page never counts as an empty one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_message.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/remote_listing.h"
#include "server/cloud_sync/sync_preferences.h"

namespace {

// A broken promise of the readers: the fuzzer stops on it.
void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cs = tarvo::server::cloud_storage;
  namespace sync = tarvo::server::cloud_sync;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 204, 401, 503}) {
    tarvo::net::HttpResponse response;
    response.head.status = status;
    response.head.headers.add("Content-Type", "application/json");
    response.body = std::string(bytes);
    auto value = cs::decode_cloud_storage_response(response);
    if (status >= 400) {
      require(!value && value.error().gateway && !value.error().unreadable);
      continue;
    }
    if (!value) {
      require(value.error().unreadable && !value.error().text().empty());
      continue;
    }
    // A body that is no JSON is never taken for a value.
    if (status == 200 && !bytes.empty())
      require(!nlohmann::json::parse(bytes, nullptr, false).is_discarded() || value->is_null());

    sync::InventoryPager pager;
    auto taken = pager.take(*value);
    if (taken) {
      require(value->is_object() && value->contains("items") && (*value)["items"].is_array());
    } else if (taken.error().unreadable) {
      require(pager.items().empty());
    }
    sync::ChangeFeedFold fold(std::string("7"));
    auto folded = fold.fold(*value);
    if (!folded && folded.error().unreadable) require(fold.merged()["latestRevision"] == "7");
    (void)fold.merged();
    if (auto preferences = sync::preferences_from_cloud_answer(*value))
      require(value->is_object() && (*value)["selectedTypes"].is_array());
    (void)cs::check_answer(*value, "POST uploads/init",
                           {{"id", cs::AnswerType::text}, {"status", cs::AnswerType::text, false}});
    (void)cs::check_object_or_empty(*value, "POST devices/touch");
    (void)cs::answer_excerpt(*value);
  }
  (void)cs::describe_unreadable_body(bytes, bytes.substr(0, bytes.size() < 40 ? bytes.size() : 40));
  return 0;
}
