#pragma once
// Stored messages for the share tests: an id, a role and a content, created at "t-<id>".
#include <string>

#include <nlohmann/json.hpp>

#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::share {

inline storage::file_store::StoredMessage msg(std::string id, std::string role,
                                              nlohmann::json content = "x") {
  storage::file_store::StoredMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "t-" + m.id;
  return m;
}

}  // namespace tarvo::runtime::share
