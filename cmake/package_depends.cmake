# Run by cpack (CPACK_PROJECT_CONFIG_FILE) for a cross build: Depends from the
# libraries the program needs, as dpkg-shlibdeps finds them in Debian's cross
# packages, with those packages' names turned into the target machine's own.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(TOUCH ${work}/debian/control)  # dpkg-shlibdeps insists on one
execute_process(
  COMMAND dpkg-shlibdeps -O -e ${CPACK_MORVEK_PROGRAM} -l${CPACK_MORVEK_LIBRARIES}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE found
  ERROR_VARIABLE problems
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_MORVEK_PROGRAM}: ${problems}")
endif()
set(depends "${CMAKE_MATCH_1}")
string(REGEX REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${depends}")
string(REGEX REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross" "" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
