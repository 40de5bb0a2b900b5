// What the cloud's storage answers for sync: a listing of remote items, one item, an upload's answer and a
// conversation snapshot, on any bytes, read or fail and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/snapshot_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::server::cloud_sync;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_discarded()) {
    if (auto items = remote_items_from_json(value))
      for (const auto& item : *items) (void)item_key(item);
    (void)remote_item_from_json(value);
    (void)upload_response_from_json(value);
  }
  (void)read_conversation_snapshot(bytes);
  (void)read_synced_messages(bytes);
  return 0;
}
