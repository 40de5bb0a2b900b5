/*
 * Builds agenda tools by name and runs their bodies off the calling coroutine. make_agenda_tool
 * pairs a name with its body and read-only flag and refuses a binding without a store; call then
 * hands that body, the shared binding and the input to the blocking pool.
 */
#include "runtime/tools/builtin/agenda/agenda_tool.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::runtime::tools::builtin::agenda {

AgendaToolKind agenda_tool_kind(std::string_view name) {
  for (std::size_t i = 0; i < AGENDA_TOOLS.size(); ++i) {
    // The index becomes the enum value, so AGENDA_TOOLS and AgendaToolKind must keep the same
    // order: "update_agenda_item" sits at index 2, which is Update.
    if (AGENDA_TOOLS[i] == name) return static_cast<AgendaToolKind>(i);
  }
  std::fputs("internal error: entered unreachable code: agenda tool name list out of sync\n", stderr);
  std::fflush(stderr);
  std::abort();
}

async::Task<ToolCatalogEntryMeta> AgendaTool::catalog_entry() const {
  co_return catalog_tool_meta_or(name_, "");
}

async::Task<ToolCallResult> AgendaTool::call(nlohmann::json input, ToolExecutionContext context) const {
  // The closure owns everything the body reads, including a share of the binding, so it does not
  // reach back into this object from the pool.
  auto work = [body = body_, binding = binding_, input = std::move(input), context = std::move(context)] {
    return body(*binding, input, context);
  };
  Result<ToolCallResult> outcome = co_await async::run_blocking(std::move(work));
  // This is a failure of the blocking run itself; an error the body returned sits inside `outcome`
  // and passes on unchanged below.
  if (!outcome) co_return tl::unexpected(execution_failed(outcome.error().message()));
  co_return std::move(*outcome);
}

std::shared_ptr<const RuntimeTool> make_agenda_tool(std::string_view name, SharedAgendaToolBinding binding) {
  struct Kind {
    std::string_view name;
    bool read_only;
    AgendaToolBody body;
  };
  static constexpr Kind kKinds[] = {{kCreateAgendaItem, false, &create_agenda_item},
                                    {kListAgendaItems, true, &list_agenda_items},
                                    {kUpdateAgendaItem, false, &update_agenda_item},
                                    {kCancelAgendaItem, false, &cancel_agenda_item},
                                    {kSkipOccurrence, false, &skip_occurrence},
                                    {kListAgendaOccurrences, true, &list_agenda_occurrences}};
  // The bodies dereference the store without a check, so a tool is not built without one.
  if (!binding || !binding->store) return nullptr;
  for (const Kind& kind : kKinds)
    if (kind.name == name)
      return std::make_shared<AgendaTool>(kind.name, kind.read_only, kind.body, std::move(binding));
  return nullptr;
}

}  // namespace tarvo::runtime::tools::builtin::agenda
