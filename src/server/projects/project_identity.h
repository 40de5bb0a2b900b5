#pragma once
// One project identity per workspace folder: every conversation working in a folder of its own carries the
// same sourceProject, and that project is bound to the folder in project-bindings.json.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/projects/memory_projects.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::projects {

// Every conversation id of the index (archived ones included), sorted byte-wise, each once.
Result<std::vector<std::string>> list_all_conversation_ids(storage::file_store::FileStore& store);

// Groups the conversations by workspace folder (default-folder ones left out), decides each group's
// identity (binding, vote, memory bucket, else a new "cloud-project-" + UUID), binds it to the folder and
// writes it into the conversations that lack it. Returns how many conversations were written; a second run
// over unchanged data returns 0 and writes nothing.
Result<std::uint64_t> resolve_local_project_identity(storage::file_store::FileStore& store,
                                                     const ProjectRoots& roots);

}  // namespace tarvo::server::projects
