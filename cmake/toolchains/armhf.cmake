# 32-bit ARM (Debian armhf) with Debian's cross compiler; tests run under qemu-user,
# so plain ctest works on an x86 machine without binfmt.
set(cross_triple arm-linux-gnueabihf)
set(cross_processor arm)
set(cross_arch armhf)
set(cross_emulator qemu-arm -L /usr/${cross_triple})
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
