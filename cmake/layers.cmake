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
  "runtime/dependencies=runtime_dependencies"
  "runtime/network=runtime_network"
  "runtime/agenda=runtime_agenda"
  "runtime/agent=runtime_agent"
  "runtime/tools=runtime_tools"
  "runtime/permissions=runtime_tools"
  "runtime/registry=runtime_tools"
  "runtime/query_engine=runtime_query"
  "runtime/mcp=runtime_mcp"
  "runtime/chat=runtime_chat"
  "runtime/worker=runtime_agents"
  "runtime/tools/builtin/agent=runtime_agents"
  "runtime/session=runtime_session"
  "runtime/pending=runtime_session"
  "runtime/employee=runtime_employee"
  "runtime/export=runtime_export"
  "runtime/share=runtime_share"
  "runtime/preview=runtime_preview")

# The area of a path relative to src/ (or to tests/, which mirrors it): the first folder; under runtime/ the
# longest listed folder; for a file at the top, the group its name puts it in.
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
  elseif(rel MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(rel MATCHES "^(log_|logging|trace_context|telemetry)")
    set(${out} "logging" PARENT_SCOPE)
  elseif(rel MATCHES "^(host_start|data_home_setup)")
    set(${out} "startup" PARENT_SCOPE)
  else()
    set(${out} "app" PARENT_SCOPE)
  endif()
endfunction()
