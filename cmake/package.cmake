# The Debian package: `cpack -G DEB` in a build directory gives
# morvek_<version>_<arch>.deb with the program, its man page, the README, the
# copyright and the changelog, compressed where Debian compresses them.
install(TARGETS morvek RUNTIME DESTINATION bin)

# The man page's source carries the version, so that man -l shows it too.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/morvek.1 man_title REGEX "^\\.TH ")
if(NOT man_title MATCHES "\"morvek ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "doc/morvek.1 is not of version ${PROJECT_VERSION}: ${man_title}")
endif()

# Each as Debian ships it: gzip -9n, so that the same source gives the same bytes.
function(morvek_gzipped source name destination)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/doc/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/doc/${name}
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/${name}
    DEPENDS ${source}
    VERBATIM)
  install(FILES ${CMAKE_BINARY_DIR}/doc/${name}.gz DESTINATION ${destination})
  set(gzipped_docs ${gzipped_docs} ${CMAKE_BINARY_DIR}/doc/${name}.gz PARENT_SCOPE)
endfunction()
morvek_gzipped(${PROJECT_SOURCE_DIR}/doc/morvek.1 morvek.1 share/man/man1)
morvek_gzipped(${PROJECT_SOURCE_DIR}/README.md README.md share/doc/morvek)
# A native package: its one changelog is changelog.gz, as Debian's policy names it.
morvek_gzipped(${PROJECT_SOURCE_DIR}/doc/debian/changelog changelog share/doc/morvek)
add_custom_target(package_docs ALL DEPENDS ${gzipped_docs})
install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/copyright DESTINATION share/doc/morvek)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "The morvek developers <maintainers@users.noreply.c-seed-49120b10.example>")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "can-utils, python3-can")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console test program for CAN buses")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Opens a CAN controller at 1 Mbit/s and runs a send burst, a receive monitor\n"
    "or a two-node throughput and sequence exchange, on SocketCAN (can0, vcan0) or\n"
    "on a built-in virtual bus that speaks python-can's udp_multicast wire format.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # Debian's cross libraries name their packages libc6:armhf, libgcc-s1-armhf-cross and
  # so on; package_depends.cmake runs dpkg-shlibdeps on them and names the packages
  # of the target machine.
  set(CPACK_MORVEK_PROGRAM ${CMAKE_BINARY_DIR}/morvek)
  set(CPACK_MORVEK_LIBRARIES ${CMAKE_FIND_ROOT_PATH}/lib)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
