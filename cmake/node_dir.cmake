# TARVO_NODE_BIN_DIR: the bin folder of the Node.js that scripts/install-deps.sh lays in the user's cache when
# the system's is older than the front end's tools need (the version is the one scripts/node-env.sh names).
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/node-env.sh" _tarvo_node_line REGEX "^TARVO_NODE_VERSION=")
string(REGEX REPLACE "^TARVO_NODE_VERSION=" "" _tarvo_node_version "${_tarvo_node_line}")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_tarvo_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(_tarvo_cache_home "$ENV{HOME}/.cache")
endif()
set(TARVO_NODE_BIN_DIR "${_tarvo_cache_home}/tarvo/node-v${_tarvo_node_version}/bin")

# tarvo_find_npm(VAR [REQUIRED]): npm into the cache variable VAR, the laid Node.js's first. A folder configured
# before the set-up laid one keeps the npm it found then (the system's, with its older Node.js) in its cache,
# and find_program does not look again while a value is cached: that value is dropped and looked for again
# when it is gone or when the laid Node.js is there and the value is not its npm, and the change is said.
function(tarvo_find_npm var)
  set(before "${${var}}")
  if(before AND (NOT EXISTS "${before}" OR
                 (EXISTS "${TARVO_NODE_BIN_DIR}/npm" AND NOT before STREQUAL "${TARVO_NODE_BIN_DIR}/npm")))
    unset(${var} CACHE)
  endif()
  find_program(${var} npm HINTS "${TARVO_NODE_BIN_DIR}" ${ARGN})
  if(before AND NOT before STREQUAL "${${var}}")
    if(EXISTS "${before}")
      message(STATUS "${var}: ${${var}}, the npm of the Node.js the set-up laid, in place of ${before}")
    else()
      message(STATUS "${var}: ${${var}} in place of ${before}, which is gone")
    endif()
  endif()
endfunction()
