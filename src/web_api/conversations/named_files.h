#pragma once
// Which files the other conversations of a data home still name, so that deleting one conversation (its
// conflict copy, or the original the copy came from) never takes a file another one holds. A file is named
// by an entry of a conversation's file index, by a stored message of a conversation whose index cannot be
// read or is missing, and by an attachment of a queued message. Every store root of the data home counts:
// its own and each account's. Blocking.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "storage/file_store/file_records.h"

namespace tarvo::web_api {

// Where a delete of the conversation would take an index entry's file; none for a file it never takes.
using EntryFile = std::function<std::optional<std::filesystem::path>(const storage::file_store::FileEntry&)>;

// The comparison form of a path: as the disk has it where it exists, else folded.
std::filesystem::path named_file_key(const std::filesystem::path& path);

// Every store root of the data home: its own and each account's; false, with `ec` set, when the accounts
// cannot be listed.
bool data_home_store_roots(const std::filesystem::path& data_home, std::vector<std::filesystem::path>& roots,
                           std::error_code& ec);

// The files that the conversations other than `conversation_id` of `store_root` name, and those every
// conversation of the other roots names, in their comparison form; none when something that may name a
// file could not be read (then nothing may go). `entry_file` resolves an index entry as a delete would.
std::optional<std::set<std::filesystem::path>> files_named_elsewhere(const std::filesystem::path& data_home,
                                                                     const std::filesystem::path& store_root,
                                                                     const std::string& conversation_id,
                                                                     const EntryFile& entry_file);

}  // namespace tarvo::web_api
