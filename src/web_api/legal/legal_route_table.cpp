/*
 * Binds the two legal-requirement reads and the decision POST to their handlers. The template
 * argument selects what is parsed ahead of the handler: the query for the reads, the JSON body for
 * the POST. A path parameter is named again after its handler and arrives in in.params.
 */
#include "web_api/legal/legal_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/legal/legal_routes.h"

namespace tarvo::web_api {

void register_legal_routes(V1Router& table) {
  table.path("/legal/requirements/pending",
             {api<QueryOf<LegalRequirementsQuery>>("GET", "get_legal_requirements_pending",
                                                   get_legal_requirements_pending)});
  table.path("/legal/requirements/{requirement_key}/decisions",
             {api<BodyValue>("POST", "post_legal_requirements_decisions", post_legal_requirements_decisions,
                             "requirement_key")});
  table.path("/legal/requirements/{requirement_key}/status",
             {api<QueryOf<LegalRequirementsQuery>>("GET", "get_legal_requirements_status",
                                                   get_legal_requirements_status, "requirement_key")});
}

}  // namespace tarvo::web_api
