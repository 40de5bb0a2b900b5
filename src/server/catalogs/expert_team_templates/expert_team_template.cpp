#include "server/catalogs/expert_team_templates/expert_team_template.h"

#include "common/json_record.h"

namespace tarvo::server::catalogs::expert_team_templates {

Result<ExpertTeamTemplateSnapshot> deserialize_ExpertTeamTemplateSnapshot(std::string_view text) {
  return from_json_text<ExpertTeamTemplateSnapshot>(text);
}

Result<DesktopResourceResponse> deserialize_DesktopResourceResponse(std::string_view text) {
  return from_json_text<DesktopResourceResponse>(text);
}

Result<std::vector<DesktopResourceItem>> deserialize_DesktopResourceItems(const nlohmann::json& value) {
  return decode<std::vector<DesktopResourceItem>>(value);
}

Result<std::optional<RemoteManifest>> parse_template_package_manifest(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<RemoteManifest>();
  auto manifest = decode<RemoteManifest>(value);
  if (!manifest) return fail(manifest.error());
  return std::optional<RemoteManifest>(std::move(*manifest));
}

nlohmann::ordered_json expert_team_template_to_json(const ExpertTeamTemplateSnapshot& snapshot) {
  return encode(snapshot);
}

}  // namespace tarvo::server::catalogs::expert_team_templates
