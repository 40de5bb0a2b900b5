# Builds the web front end (web/) into dist/ when it is older than its sources, installing its packages first
# when the lock is newer than npm's record of the last install.
#   cmake -DWEB_DIR=<web/> -DDIST=<dist/> [-DNPM=<npm>] [-DBUNDLE_ONLY=ON] -P web_build.cmake
# BUNDLE_ONLY bundles without the typecheck (the test command typechecks in npm test).
#
# The build runs it as the step that makes dist/index.html, and the test command also starts it beside the
# compiler at once: ninja starts custom steps only after every compile step declared before them, so the
# bundle would otherwise be the build's last half minute. Both take one lock, so the build's step waits for a
# bundle under way and then finds it current.

include(${CMAKE_CURRENT_LIST_DIR}/node_dir.cmake)
if(NOT DEFINED NPM)
  find_program(NPM npm HINTS "${TARVO_NODE_BIN_DIR}" REQUIRED)
elseif(EXISTS "${TARVO_NODE_BIN_DIR}/npm" AND NOT NPM STREQUAL "${TARVO_NODE_BIN_DIR}/npm")
  # The build folder was configured before the set-up laid Node.js and has not been configured since.
  message(STATUS "web build: ${TARVO_NODE_BIN_DIR}/npm, the npm of the Node.js the set-up laid, in place of "
          "${NPM}, the build folder's (configure the folder again to make it its own)")
  set(NPM "${TARVO_NODE_BIN_DIR}/npm")
endif()
# npm and the tools it runs start `node` from PATH: the one beside this npm, where the set-up laid one.
get_filename_component(_npm_dir "${NPM}" DIRECTORY)
if(EXISTS "${_npm_dir}/node")
  set(ENV{PATH} "${_npm_dir}:$ENV{PATH}")
endif()
file(LOCK "${WEB_DIR}/.build.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "web build: could not take ${WEB_DIR}/.build.lock: ${locked}")
endif()

set(record "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${record}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${record}")
  message(STATUS "Installing the web front end's packages")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --prefer-offline WORKING_DIRECTORY "${WEB_DIR}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web build: npm ci failed (${rc})")
  endif()
endif()

set(stale FALSE)
if(NOT EXISTS "${DIST}/index.html")
  set(stale TRUE)
else()
  file(GLOB_RECURSE inputs "${WEB_DIR}/src/*" "${WEB_DIR}/public/*")
  list(APPEND inputs "${WEB_DIR}/index.html" "${WEB_DIR}/vite.config.ts" "${WEB_DIR}/tsconfig.json"
       "${WEB_DIR}/package.json" "${record}")
  foreach(input IN LISTS inputs)
    if(EXISTS "${input}" AND "${input}" IS_NEWER_THAN "${DIST}/index.html")
      set(stale TRUE)
      break()
    endif()
  endforeach()
endif()
if(NOT stale)
  return()
endif()

message(STATUS "Building the web front end into ${DIST}")
if(BUNDLE_ONLY)
  set(command exec --no -- vite build)
else()
  set(command run build)
endif()
execute_process(COMMAND "${NPM}" ${command} WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  # A half-written bundle must not pass for a current one.
  file(REMOVE "${DIST}/index.html")
  message(FATAL_ERROR "web build: the bundle failed (${rc})")
endif()
