#pragma once
// The reads shared by the tables of questions that wait for the user (permission requests, interactions):
// each holds a map from an id to an entry with its `request`, which carries the conversation it belongs to.
// The caller holds its table's lock.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::runtime::run {

template <class Map>
using PendingRequestOf = decltype(Map::mapped_type::request);

// The ids of the conversation's entries (exact comparison), in the map's order.
template <class Map>
std::vector<std::string> pending_ids_of_conversation(const Map& entries, const std::string& conversation_id) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries)
    if (entry.request.conversation_id == conversation_id) ids.push_back(id);
  return ids;
}

// Copies of the conversation's requests (exact comparison), in the map's order.
template <class Map>
std::vector<PendingRequestOf<Map>> pending_requests_of_conversation(const Map& entries,
                                                                    const std::string& conversation_id) {
  std::vector<PendingRequestOf<Map>> out;
  for (const auto& [id, entry] : entries)
    if (entry.request.conversation_id == conversation_id) out.push_back(entry.request);
  return out;
}

template <class Map>
std::size_t count_pending_of_conversation(const Map& entries, const std::string& conversation_id) {
  std::size_t n = 0;
  for (const auto& [id, entry] : entries) n += entry.request.conversation_id == conversation_id;
  return n;
}

// A copy of the request under `id`, or none.
template <class Map>
std::optional<PendingRequestOf<Map>> pending_request(const Map& entries, const std::string& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  return it->second.request;
}

}  // namespace tarvo::runtime::run
