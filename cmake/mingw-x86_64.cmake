# Windows x64, cross-compiled with mingw-w64: same sources, same identifiers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# widl through the wrapper that takes the time of the run out of the type library.
set(VELMORA_WIDL ${CMAKE_CURRENT_LIST_DIR}/widl-reproducible.sh x86_64-w64-mingw32-widl)
set(VELMORA_WIDL_LIBDIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Reproducible images: no link time stamp in the PE header, and no build folder in the
# debugging information, so that two builds of one commit give the same bytes.
get_filename_component(VELMORA_TOOLCHAIN_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# The flags are one string that CMake splits at spaces: a folder with a space in it is kept
# one argument by quoting it.
set(CMAKE_C_FLAGS_INIT "\"-ffile-prefix-map=${VELMORA_TOOLCHAIN_SOURCE_DIR}=.\"")
set(CMAKE_CXX_FLAGS_INIT "\"-ffile-prefix-map=${VELMORA_TOOLCHAIN_SOURCE_DIR}=.\"")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
