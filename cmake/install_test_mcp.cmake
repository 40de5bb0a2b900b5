# Installs the npm MCP reference servers the tests start as peers into PREFIX, from the lockfile in the tree.
#   cmake -DNPM=<npm> -DPREFIX=<dir> -DLOCK_DIR=<folder with package.json and package-lock.json> [-DSTAMP=<file>]
#         -P install_test_mcp.cmake
# Never fails the build: without the registry the install is reported, and the tests that need the servers
# fail (the build asked for them). The packages go into a staging folder first and replace PREFIX only when
# npm succeeded, so an interrupted install never looks like a present one; the lockfile copied into PREFIX
# says which install it holds. STAMP, when given, is rewritten only when the install changed: the test programs
# link after it, so their compiling never waits for npm.

set(lock "${LOCK_DIR}/package-lock.json")
set(manifest "${LOCK_DIR}/package.json")
set(wanted_entries
  "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
  "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js")
# Another lockfile's packages name their own entries (-DWANTED="a;b").
if(DEFINED WANTED)
  set(wanted_entries ${WANTED})
endif()

function(install_complete prefix out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${prefix}/package-lock.json")
    return()
  endif()
  file(SHA256 "${prefix}/package-lock.json" have)
  file(SHA256 "${lock}" want)
  if(NOT have STREQUAL want)
    return()
  endif()
  foreach(entry IN LISTS wanted_entries)
    if(NOT EXISTS "${prefix}/${entry}")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(install_into_prefix)
  install_complete("${PREFIX}" present)
  if(present)
    return()
  endif()
  if(NOT NPM)
    message(WARNING "npm not found: the tests against the npm MCP servers will fail")
    return()
  endif()

  set(staging "${PREFIX}.staging")
  file(REMOVE_RECURSE "${staging}")
  file(MAKE_DIRECTORY "${staging}")
  file(COPY "${manifest}" "${lock}" DESTINATION "${staging}")
  message(STATUS "Installing the npm MCP test servers into ${PREFIX} from ${lock}")
  execute_process(
    COMMAND "${NPM}" ci --prefix "${staging}" --no-audit --no-fund --ignore-scripts --fetch-retries=1 --fetch-timeout=60000
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 300)
  install_complete("${staging}" staged)
  if(NOT rc EQUAL 0 OR NOT staged)
    file(REMOVE_RECURSE "${staging}")
    message(WARNING "npm ci of the MCP test servers failed (${rc}); their tests will fail:\n${out}")
    return()
  endif()
  file(REMOVE_RECURSE "${PREFIX}")
  file(RENAME "${staging}" "${PREFIX}")
endfunction()

install_into_prefix()
if(DEFINED STAMP)
  set(state "absent")
  if(EXISTS "${PREFIX}/package-lock.json")
    file(SHA256 "${PREFIX}/package-lock.json" state)
  endif()
  set(old "")
  if(EXISTS "${STAMP}")
    file(READ "${STAMP}" old)
  endif()
  if(NOT old STREQUAL state)
    file(WRITE "${STAMP}" "${state}")
  endif()
endif()
