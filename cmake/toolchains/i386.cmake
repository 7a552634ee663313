# 32-bit x86 (Debian i386) with Debian's cross compiler, which unlike gcc-multilib
# can be installed beside the ARM ones. Its programs run natively through the i386
# dynamic loader of the cross libraries, so no i386 libraries need be installed.
set(cross_triple i686-linux-gnu)
set(cross_processor i686)
set(cross_arch i386)
set(cross_emulator /usr/${cross_triple}/lib/ld-linux.so.2 --library-path /usr/${cross_triple}/lib)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
