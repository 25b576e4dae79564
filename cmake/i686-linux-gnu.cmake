# Intel 80386-family Linux hosts, with Debian's g++-i686-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The tests run under Debian's qemu-user. LD_LIBRARY_PATH keeps the dynamic
# loader to the cross C library: without it, the build machine's
# /etc/ld.so.cache can hand it another build of the library (the 32-bit
# x86 one of libc6-i386), which does not match the loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -E LD_LIBRARY_PATH=/lib -L /usr/i686-linux-gnu)
