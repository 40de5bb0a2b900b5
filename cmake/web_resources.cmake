# Packs the built front end (dist/) into the desktop program as a GResource bundle under "/tarvo/web":
# lists every file of the folder (the pre-compressed ".gz" twins left out: the window's scheme serves the
# plain files) into a resource description and compiles it to C with glib-compile-resources. The bundle
# registers itself when the program starts. Run in script mode:
#   cmake -DDIST=<dist> -DXML=<out.gresource.xml> -DOUT=<out.c> -DCOMPILER=<glib-compile-resources> -P this
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/tarvo/web\">\n")
foreach(f IN LISTS files)
  if(f MATCHES "\\.gz$")
    continue()
  endif()
  string(REPLACE "&" "&amp;" escaped "${f}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(APPEND xml "    <file>${escaped}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${xml}")
execute_process(COMMAND ${COMPILER} --sourcedir=${DIST} --generate-source --c-name=tarvo_web --target=${OUT} ${XML}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${XML}")
endif()
