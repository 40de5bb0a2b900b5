#pragma once
// The legal-requirement routes: the pending requirements, one requirement's status and the user's decision,
// each passed through to the legal-consent service for the signed-in account. A decision that withdraws or
// declines the cloud-storage consent switches this computer's cloud sync off at once.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include "common/json_record_decl.h"

#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

struct LegalRequirementsQuery {
  std::optional<std::string> surface;
  std::optional<std::string> locale;
  static auto json_record() {
    return tarvo::record("LegalRequirementsQuery", tarvo::field("surface", &LegalRequirementsQuery::surface),
                         tarvo::field("locale", &LegalRequirementsQuery::locale));
  }
};

inline constexpr const char* kConsentCleanupWarning =
    "[cloud-sync] consent was disabled server-side but local preference cleanup failed: ";

InputRouteHandler<QueryOf<LegalRequirementsQuery>, 0> get_legal_requirements_pending;
InputRouteHandler<QueryOf<LegalRequirementsQuery>, 1> get_legal_requirements_status;
InputRouteHandler<BodyValue, 1> post_legal_requirements_decisions;

// Whether a decision on the encoded key switches sync off: "cloud_storage_consent", an object body whose
// "action" is exactly "withdrawn" or "declined".
bool decision_withdraws_storage_consent(const std::string& encoded_key, const nlohmann::json& body);

}  // namespace tarvo::web_api
