#pragma once
// The records the template catalogs exchange with the cloud or keep on disk: one version of an expert team
// template (a cache file, an element of the catalog's answer), the tenant service's listing of desktop
// resources, and the description of an employee template's newest package. Read strictly (exact names,
// unknown members skipped, also as arrays of their values); only the snapshot is ever written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::server::catalogs::expert_team_templates {

struct ExpertTeamTemplateSnapshot {
  std::string team_id;
  std::string version;
  std::string facilitation_style;
  nlohmann::json display_i18n;  // any value, null included
  std::vector<nlohmann::json> experts;
  nlohmann::json director_prompt_i18n;  // any value, null included
  bool operator==(const ExpertTeamTemplateSnapshot&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = ExpertTeamTemplateSnapshot;
    return tarvo::record("ExpertTeamTemplateSnapshot", field("teamId", &S::team_id),
                         field("version", &S::version),
                         field("facilitationStyle", &S::facilitation_style).or_default(),
                         field("displayI18n", &S::display_i18n).or_default(),
                         field("experts", &S::experts).or_default(),
                         field("directorPromptI18n", &S::director_prompt_i18n).or_default())
        .accept_array();
  }
};

struct DesktopResourceItem {
  std::string resource_id;
  std::string version;
  std::string manifest_url;
  std::string manifest_sha256;
  bool operator==(const DesktopResourceItem&) const = default;

  static auto json_record() {
    using tarvo::field;
    using I = DesktopResourceItem;
    return tarvo::record("DesktopResourceItem", field("resourceId", &I::resource_id),
                         field("version", &I::version), field("manifestUrl", &I::manifest_url),
                         field("manifestSha256", &I::manifest_sha256).or_default())
        .accept_array();
  }
};

struct DesktopResourceResponse {
  std::vector<DesktopResourceItem> data;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("DesktopResourceResponse", field("data", &DesktopResourceResponse::data))
        .accept_array();
  }
};

struct RemoteManifest {
  std::string template_id;
  std::string latest_version;
  std::string package_url;
  std::string package_sha256;
  std::int64_t package_size = 0;
  bool operator==(const RemoteManifest&) const = default;

  static auto json_record() {
    using tarvo::field;
    using M = RemoteManifest;
    return tarvo::record("RemoteManifest", field("template_id", &M::template_id),
                         field("latest_version", &M::latest_version), field("package_url", &M::package_url),
                         field("package_sha256", &M::package_sha256),
                         field("package_size", &M::package_size).or_default())
        .accept_array();
  }
};

// Whole documents: only white space may follow the value.
Result<ExpertTeamTemplateSnapshot> deserialize_ExpertTeamTemplateSnapshot(std::string_view text);
Result<DesktopResourceResponse> deserialize_DesktopResourceResponse(std::string_view text);
// A JSON array of listing elements.
Result<std::vector<DesktopResourceItem>> deserialize_DesktopResourceItems(const nlohmann::json& value);
// The `data` member of an envelope: the manifest, nothing for a JSON null, or the reader's error.
Result<std::optional<RemoteManifest>> parse_template_package_manifest(const nlohmann::json& value);

// All six members in order, defaults written out.
nlohmann::ordered_json expert_team_template_to_json(const ExpertTeamTemplateSnapshot& snapshot);

}  // namespace tarvo::server::catalogs::expert_team_templates
