#pragma once
// The local ids of records (employees, schedules, conversations) kept as conflict or restore copies. The
// cloud keys such a copy ".cloud-conflicts/<copy item id>/<record id>" (or ".cloud-restored/..."), which no
// record id may hold; here the copy lives as "<record id>-conflict-<copy item id>" (or "-restored-"): derived
// from the key alone, so every device and every cycle gives the same id, and turned back into the key when
// the local records are scanned.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

// The record id under which the item of `logical_key` is kept here: the key itself when it is a valid
// record id, the copy form for a copy key; "云端记录 ID 不安全" for anything else (a copy of a record whose
// id is too long to carry its copy marks).
Result<std::string> local_record_id(std::string_view logical_key);

// The logical key a local record id stands for: the copy key for an id of the copy form, else the id.
std::string record_logical_key(std::string_view local_id);

}  // namespace tarvo::server::cloud_sync
