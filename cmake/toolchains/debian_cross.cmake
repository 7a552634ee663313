# What the toolchain files share: Debian's cross compiler for cross_triple, libraries
# and headers only from /usr/<triple>, and the emulator that runs the build's programs
# (so that plain ctest runs the tests). The includer sets cross_triple,
# cross_processor, cross_arch (Debian's name) and cross_emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cross_arch})
