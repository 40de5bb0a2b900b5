# Fails when a file of one area includes a header of an area that sits above it (or beside it) in the
# order at the top of CMakeLists.txt. Run by the build before each area library compiles:
#   cmake -DSOURCE_DIR=<src> -DAREA=<area> -DLAYERS=<a,b,c|d,...> -DFILES=<list file> -DSTAMP=<file> -P check_layers.cmake
# LAYERS lists the areas lowest first, separated by ","; areas of one level are joined by "|" and may not
# include each other.

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

string(REPLACE "," ";" levels "${LAYERS}")
set(rank 0)
foreach(level IN LISTS levels)
  string(REPLACE "|" ";" peers "${level}")
  foreach(a IN LISTS peers)
    set(rank_${a} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
string(REPLACE "|" " " order_text "${LAYERS}")
string(REPLACE "," " <- " order_text "${order_text}")

if(NOT DEFINED rank_${AREA})
  message(FATAL_ERROR "layering: area '${AREA}' is not in the order at the top of CMakeLists.txt")
endif()

file(STRINGS "${FILES}" files)
set(violations "")
foreach(path IN LISTS files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  tarvo_area_of("${rel}" own)
  if(own STREQUAL "runtime_unplaced")
    string(APPEND violations "\n  src/${rel} is in no runtime library: give its folder a place in cmake/layers.cmake")
    continue()
  endif()
  file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"([^\"]+)\"")
      continue()
    endif()
    set(inc "${CMAKE_MATCH_1}")
    tarvo_area_of("${inc}" target)
    if(target STREQUAL own)
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      continue()  # not a header of src/ (a system or generated header)
    endif()
    if(rank_${target} LESS rank_${own})
      continue()
    endif()
    if(rank_${target} EQUAL rank_${own})
      string(APPEND violations "\n  src/${rel} includes \"${inc}\": ${own} and ${target} are peers and never include each other")
    else()
      string(APPEND violations "\n  src/${rel} includes \"${inc}\": ${own} sits below ${target}")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "layering rule broken (a lower area never includes a higher one; order, lowest first: "
                      "${order_text}):${violations}\n"
                      "Where the lower area needs something from above, offer a primitive or an interface there and let "
                      "the higher area plug in; a helper that both need and that belongs to neither goes to common/.")
endif()
file(TOUCH "${STAMP}")
