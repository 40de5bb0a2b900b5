# Which area (and so which library) a path of src/ belongs to. Included by CMakeLists.txt, which builds one
# library per area, and by check_layers.cmake, which checks every include against the order of the areas.
#
# runtime/ is cut into libraries by capability: each folder below names the area it belongs to, and the
# longest matching folder wins, so runtime/tools/builtin/agent (the Agent tool, which launches workers) sits
# above runtime/tools. A runtime file in no listed folder is an error, so a new folder gets its place here.
set(TARVO_RUNTIME_FOLDERS
  "runtime/cancellation=runtime_core"
  "runtime/run=runtime_core"
  "runtime/events=runtime_core"
  "runtime/hooks=runtime_core"
  "runtime/task=runtime_core"
  "runtime/memory=runtime_core"
  "runtime/managed_runtimes=runtime_managed_runtimes"
  "runtime/network=runtime_network"
  "runtime/agenda=runtime_agenda"
  "runtime/agent=runtime_agent_state"
  "runtime/tools=runtime_tools"
  "runtime/permissions=runtime_tools"
  "runtime/registry=runtime_tools"
  "runtime/query_engine=runtime_query"
  "runtime/mcp=runtime_mcp"
  "runtime/chat=runtime_chat"
  "runtime/worker=runtime_workers"
  "runtime/tools/builtin/agent=runtime_workers"
  "runtime/session=runtime_session"
  "runtime/pending=runtime_session"
  "runtime/employee=runtime_employee")

# web_api/ is cut in two. Below its routes, web_api_core holds what the routes only call and a caller without
# HTTP (the agenda's scheduler, the IM connectors to come) reaches as well: the application state and its
# slices, the one run entry with the start, book and end of every run, the runs of schedules and employees,
# the agent runtimes' cache, the jobs table and the error values. Every other file of web_api/ is the routes'
# library. An entry is a folder (ending in "/"), a header and source by their name without extension, or one
# file by its whole name.
set(TARVO_WEB_API_CORE_PATHS
  "web_api/web_api_state"
  "web_api/api_core"
  "web_api/feature_slices"
  "web_api/account_owner"
  "web_api/host_services"
  "web_api/agent_runtimes/"
  "web_api/channels/channel_slots"
  "web_api/channels/dingtalk/dingtalk_reply_state"
  "web_api/channels/dingtalk/dingtalk_turn"
  "web_api/channels/forward_drain"
  "web_api/channels/im_enqueued"
  "web_api/channels/im_turns"
  "web_api/channels/reply_state"
  "web_api/channels/telegram/telegram_channel_state"
  "web_api/conversations/conversation_slots"
  "web_api/employees/active_employee_runs"
  "web_api/employees/employee_dispatch"
  "web_api/employees/employee_run_task"
  "web_api/employees/lease_hold"
  "web_api/jobs/job_table"
  "web_api/runs/resume_request"
  "web_api/runs/run_attachment_records"
  "web_api/runs/run_attachments"
  "web_api/runs/run_book"
  "web_api/runs/run_entry"
  "web_api/runs/run_message"
  "web_api/runs/run_slots"
  "web_api/runs/run_start"
  "web_api/runs/session_table"
  "web_api/managed_runtimes/runtime_operation"
  "web_api/managed_runtimes/runtime_slots"
  "web_api/schedules/dingtalk_delivery"
  "web_api/schedules/schedule_execution"
  "web_api/schedules/cloud_execution_leases"
  "web_api/http/api_error"
  "web_api/http/host_event_sender"
  "web_api/skills/skill_registry_scan"
  "web_api/skills/skill_sync.h")

# Whether a path relative to src/ (or tests/) is one of web_api_core's.
function(tarvo_in_web_api_core rel out)
  foreach(entry IN LISTS TARVO_WEB_API_CORE_PATHS)
    string(LENGTH "${entry}" len)
    string(SUBSTRING "${rel}" 0 ${len} head)
    if(entry MATCHES "/$" AND head STREQUAL entry)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(rel STREQUAL entry OR rel STREQUAL "${entry}.h" OR rel STREQUAL "${entry}.cpp")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The area of a path relative to src/ (or to tests/, which mirrors it): the first folder; under runtime/ the
# longest listed folder; under web_api/ the core's list above.
function(tarvo_area_of rel out)
  if(rel MATCHES "^runtime/")
    set(best "")
    set(best_len 0)
    foreach(entry IN LISTS TARVO_RUNTIME_FOLDERS)
      string(REPLACE "=" ";" pair "${entry}")
      list(GET pair 0 folder)
      list(GET pair 1 area)
      string(LENGTH "${folder}/" len)
      string(SUBSTRING "${rel}" 0 ${len} head)
      if(head STREQUAL "${folder}/" AND len GREATER best_len)
        set(best "${area}")
        set(best_len ${len})
      endif()
    endforeach()
    if(best STREQUAL "")
      set(best "runtime_unplaced")
    endif()
    set(${out} "${best}" PARENT_SCOPE)
  elseif(rel MATCHES "^web_api/")
    tarvo_in_web_api_core("${rel}" in_core)
    if(in_core)
      set(${out} "web_api_core" PARENT_SCOPE)
    else()
      set(${out} "web_api" PARENT_SCOPE)
    endif()
  elseif(rel MATCHES "^pdf_renderer/")
    # The PDF page renderer mode is the programs' (its module is built from the same files).
    set(${out} "app" PARENT_SCOPE)
  elseif(rel MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    # The two program mains at the top of src/ (and the test of the test support at the top of tests/).
    set(${out} "app" PARENT_SCOPE)
  endif()
endfunction()
