# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threads).
#
# Third-party libraries come from one prefix built by scripts/build-win64-deps
# (static libraries, headers, pkg-config files and CMake package files). The
# prefix is taken from, in this order: the cache variable TAVMIR_WIN64_DEPS,
# the environment variable of the same name, or the script itself, which
# prints the prefix for the current library versions (building it first
# when the cache lacks it). Nothing is looked up in the Linux /usr tree:
# Linux headers there would shadow mingw's.
#
# Tests run through scripts/wine-test (wine on an Xvfb display).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# Always the -posix compilers: the plain names may point at the win32
# thread model, which has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT TAVMIR_WIN64_DEPS AND DEFINED ENV{TAVMIR_WIN64_DEPS})
  set(TAVMIR_WIN64_DEPS "$ENV{TAVMIR_WIN64_DEPS}")
endif()
if(NOT TAVMIR_WIN64_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-win64-deps --print-prefix
                  OUTPUT_VARIABLE _tavmir_deps_out RESULT_VARIABLE _tavmir_deps_rc)
  if(NOT _tavmir_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-win64-deps failed (${_tavmir_deps_rc})")
  endif()
  string(STRIP "${_tavmir_deps_out}" _tavmir_deps_out)
  string(REGEX REPLACE ".*\n" "" TAVMIR_WIN64_DEPS "${_tavmir_deps_out}")
endif()
# try_compile projects re-read this file: hand the prefix on through the
# environment so the script runs once per configure.
set(ENV{TAVMIR_WIN64_DEPS} "${TAVMIR_WIN64_DEPS}")
set(TAVMIR_WIN64_DEPS "${TAVMIR_WIN64_DEPS}" CACHE PATH "prefix of the Windows third-party libraries")

set(CMAKE_FIND_ROOT_PATH "${TAVMIR_WIN64_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TAVMIR_WIN64_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static libraries only: the programs must import system DLLs alone.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test)
