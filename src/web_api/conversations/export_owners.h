#pragma once
// Whose each export archive is. An archive is made for one account from one of its conversations; the
// ledger beside the archives (".owners/<file name>.json" in the exports folder) says which, and the routes
// that hand an archive out (download, reveal) serve it only to that account and under that conversation.
// An archive without a record (made by hand, or before records were kept) is nobody's: no route reaches it.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::web_api {

struct ExportOwner {
  std::string account;  // the account a page names ("t_<tenant>__u_<user>", or "none" for nobody signed in)
  std::string conversation_id;
  bool operator==(const ExportOwner&) const = default;
};

// Writes the record of `file_name` (a plain file name in `exports_dir`) whole or not at all. Blocking.
Status record_export_owner(const std::filesystem::path& exports_dir, const std::string& file_name,
                           const ExportOwner& owner);

// The record of `file_name`, or none when there is none or it cannot be read. Blocking.
std::optional<ExportOwner> read_export_owner(const std::filesystem::path& exports_dir, const std::string& file_name);

}  // namespace tarvo::web_api
