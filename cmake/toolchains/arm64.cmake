# 64-bit ARM (Debian arm64) with Debian's cross compiler; tests run under qemu-user,
# so plain ctest works on an x86 machine without binfmt.
set(cross_triple aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_arch arm64)
set(cross_emulator qemu-aarch64 -L /usr/${cross_triple})
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
