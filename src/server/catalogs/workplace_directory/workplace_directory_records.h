#pragma once
// The workplace directory catalog as the cloud sends it, as the directory cache stores it and as the front
// end receives it: one record tree, every member optional with a default and none nullable, integers held
// to their widths, unknown keys dropped, each record also readable from the array of its members.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::server::catalogs::workplace_directory {

struct WorkplaceDirectoryDisplayText {
  std::string name;
  std::string description;
  std::string tagline;
  std::vector<std::string> examples;
  bool operator==(const WorkplaceDirectoryDisplayText&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = WorkplaceDirectoryDisplayText;
    return tarvo::record("WorkplaceDirectoryDisplayText", field("name", &S::name),
                         field("description", &S::description), field("tagline", &S::tagline),
                         field("examples", &S::examples))
        .all_fields_default()
        .accept_array();
  }
};

struct WorkplaceDirectoryCategory {
  std::string category_id;
  WorkplaceDirectoryDisplayText display;
  std::string icon;
  std::string color;
  std::int32_t sort_order = 0;
  std::int32_t resource_count = 0;
  bool operator==(const WorkplaceDirectoryCategory&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = WorkplaceDirectoryCategory;
    return tarvo::record("WorkplaceDirectoryCategory", field("categoryId", &S::category_id),
                         field("display", &S::display), field("icon", &S::icon), field("color", &S::color),
                         field("sortOrder", &S::sort_order), field("resourceCount", &S::resource_count))
        .all_fields_default()
        .accept_array();
  }
};

struct WorkplaceDirectoryRequiredSkill {
  std::string skill_id;
  std::string source;
  std::string scope;
  WorkplaceDirectoryDisplayText display;
  std::string version_range;
  bool operator==(const WorkplaceDirectoryRequiredSkill&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = WorkplaceDirectoryRequiredSkill;
    return tarvo::record("WorkplaceDirectoryRequiredSkill", field("skillId", &S::skill_id),
                         field("source", &S::source), field("scope", &S::scope), field("display", &S::display),
                         field("versionRange", &S::version_range))
        .all_fields_default()
        .accept_array();
  }
};

struct WorkplaceDirectoryItem {
  std::string resource_type;
  std::string resource_id;
  std::string version;
  std::string scope;
  std::string category;
  std::string workplace_category_id;
  bool featured = false;
  std::int32_t sort_order = 0;
  WorkplaceDirectoryDisplayText display;
  std::string icon;
  std::string manifest_url;
  std::string manifest_sha256;
  std::int64_t manifest_size = 0;
  std::string min_desktop_version;
  std::vector<WorkplaceDirectoryRequiredSkill> required_skills;
  bool operator==(const WorkplaceDirectoryItem&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = WorkplaceDirectoryItem;
    return tarvo::record(
               "WorkplaceDirectoryItem", field("resourceType", &S::resource_type),
               field("resourceId", &S::resource_id), field("version", &S::version), field("scope", &S::scope),
               field("category", &S::category), field("workplaceCategoryId", &S::workplace_category_id),
               field("featured", &S::featured), field("sortOrder", &S::sort_order),
               field("display", &S::display), field("icon", &S::icon), field("manifestUrl", &S::manifest_url),
               field("manifestSha256", &S::manifest_sha256), field("manifestSize", &S::manifest_size),
               field("minDesktopVersion", &S::min_desktop_version),
               field("requiredSkills", &S::required_skills))
        .all_fields_default()
        .accept_array();
  }
};

struct WorkplaceDirectoryResponse {
  std::int32_t schema_version = 0;
  std::vector<WorkplaceDirectoryCategory> categories;
  std::vector<WorkplaceDirectoryItem> items;
  bool operator==(const WorkplaceDirectoryResponse&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = WorkplaceDirectoryResponse;
    return tarvo::record("WorkplaceDirectoryResponse", field("schemaVersion", &S::schema_version),
                         field("categories", &S::categories), field("items", &S::items))
        .all_fields_default()
        .accept_array();
  }
};

// The whole body of a cloud answer: one JSON value, strings of valid UTF-8, nothing but white space around.
Result<WorkplaceDirectoryResponse> decode_workplace_directory_bytes(std::string_view bytes);
// A cache file's text, under the same rules.
Result<WorkplaceDirectoryResponse> decode_workplace_directory_text(std::string_view text);
// The cache file's form: every key in declaration order, two spaces a level, no final line break.
std::string workplace_directory_pretty_text(const WorkplaceDirectoryResponse& catalog);
// The answer's form: the same members, each object's keys in ascending byte order.
nlohmann::json workplace_directory_value(const WorkplaceDirectoryResponse& catalog);

}  // namespace tarvo::server::catalogs::workplace_directory
