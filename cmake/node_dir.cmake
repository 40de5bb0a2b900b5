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
