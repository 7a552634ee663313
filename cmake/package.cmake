# The Debian package: `cpack -G DEB` in a build directory gives
# morvek_<version>_<arch>.deb with the program, its man page and the README.
install(TARGETS morvek RUNTIME DESTINATION bin)

configure_file(${PROJECT_SOURCE_DIR}/doc/morvek.1 ${CMAKE_BINARY_DIR}/doc/morvek.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/morvek.1.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/doc/morvek.1
  DEPENDS ${CMAKE_BINARY_DIR}/doc/morvek.1
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/morvek.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/morvek.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/morvek)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "The morvek developers <morvek@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console test program for CAN buses")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Opens a CAN controller at 1 Mbit/s and runs a send burst, a receive monitor or a\n"
    "two-node throughput and sequence exchange, on SocketCAN (can0, vcan0) or on a\n"
    "built-in virtual bus that speaks python-can's udp_multicast wire format.")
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
