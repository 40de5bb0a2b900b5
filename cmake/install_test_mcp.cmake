# Installs the npm MCP reference servers the tests start as peers into PREFIX, once.
#   cmake -DNPM=<npm> -DPREFIX=<dir> -DPACKAGES=<name>@<version>,... -P install_test_mcp.cmake
# Never fails the build: without the registry the install is reported and the tests that need it skip.
# The packages go into a staging folder first and replace PREFIX only when npm succeeded, so an
# interrupted install never looks like a present one.

string(REPLACE "," ";" PACKAGES "${PACKAGES}")

function(installed_version prefix pkg out)
  set(manifest "${prefix}/node_modules/${pkg}/package.json")
  set(${out} "" PARENT_SCOPE)
  if(EXISTS "${manifest}" AND EXISTS "${prefix}/node_modules/${pkg}/dist/index.js")
    file(READ "${manifest}" text)
    string(JSON version ERROR_VARIABLE err GET "${text}" version)
    if(NOT err)
      set(${out} "${version}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(all_present prefix out)
  set(${out} TRUE PARENT_SCOPE)
  foreach(spec IN LISTS PACKAGES)
    string(FIND "${spec}" "@" at REVERSE)
    string(SUBSTRING "${spec}" 0 ${at} pkg)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${spec}" ${from} -1 want)
    installed_version("${prefix}" "${pkg}" have)
    if(NOT have STREQUAL want)
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

all_present("${PREFIX}" present)
if(present)
  return()
endif()
if(NOT NPM)
  message(WARNING "npm not found: the tests against the npm MCP servers will skip")
  return()
endif()

set(staging "${PREFIX}.staging")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}")
message(STATUS "Installing the npm MCP test servers into ${PREFIX}")
execute_process(
  COMMAND "${NPM}" install --prefix "${staging}" --no-audit --no-fund --no-save --fetch-retries=1 --fetch-timeout=60000 ${PACKAGES}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 300)
all_present("${staging}" staged)
if(NOT rc EQUAL 0 OR NOT staged)
  file(REMOVE_RECURSE "${staging}")
  message(WARNING "npm install of the MCP test servers failed (${rc}); their tests will skip:\n${out}")
  return()
endif()
file(REMOVE_RECURSE "${PREFIX}")
file(RENAME "${staging}" "${PREFIX}")
