# Cross build for the 32-bit little-endian ARM target; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch packages (libgtest-dev:armhf) live under / in
# /usr/lib/arm-linux-gnueabihf, so / is searched as well as the cross root.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The loader and the C library come from the same place: the multiarch libc6:armhf
# under / (which the armhf GoogleTest packages need anyway). The cross root under
# /usr/arm-linux-gnueabihf holds another build of the C library, and its loader
# with the multiarch libc.so.6 crashes every program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
