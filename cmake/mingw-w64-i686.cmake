# Cross-compiles for 32-bit Windows with Debian's MinGW-w64. The static libcrypto comes from
# scripts/build-openssl-mingw.sh, the static decompress-only libzstd from
# scripts/build-zstd-mingw.sh, the static raw-LZMA2-decoder-only liblzma from
# scripts/build-xz-mingw.sh; pass their output directories as SELFPATCH_OPENSSL_MINGW,
# SELFPATCH_ZSTD_MINGW and SELFPATCH_XZ_MINGW (cache variables or environment variables).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The thread model of the compiler's runtime. win32 for the shipped program: the posix one links
# winpthreads (31 KB) into it. GoogleTest needs std::mutex, which GCC 12 has in the posix model
# only, so tests/win builds the unit tests in a second tree with posix.
set(SELFPATCH_MINGW_THREADS win32 CACHE STRING "MinGW-w64 thread model (win32 or posix)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SELFPATCH_MINGW_THREADS)

set(SELFPATCH_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SELFPATCH_MINGW_PREFIX}-gcc-${SELFPATCH_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${SELFPATCH_MINGW_PREFIX}-g++-${SELFPATCH_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${SELFPATCH_MINGW_PREFIX}-windres)

# The environment variable, when set, wins over the cache: scripts/build-openssl-mingw.sh makes a
# new directory when the version or the options change, and a build tree made earlier must take
# it. FindOpenSSL's cached paths are dropped so that it looks again under the current one.
set(SELFPATCH_OPENSSL_MINGW "${SELFPATCH_OPENSSL_MINGW}" CACHE PATH
    "Prefix of the MinGW build of libcrypto (include/, lib/libcrypto.a)")
if(NOT "$ENV{SELFPATCH_OPENSSL_MINGW}" STREQUAL "")
  set(SELFPATCH_OPENSSL_MINGW "$ENV{SELFPATCH_OPENSSL_MINGW}" CACHE PATH
      "Prefix of the MinGW build of libcrypto (include/, lib/libcrypto.a)" FORCE)
endif()
foreach(found LIB_EAY SSL_EAY OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY OPENSSL_INCLUDE_DIR)
  unset(${found} CACHE)
endforeach()
# The decompress-only libzstd of scripts/build-zstd-mingw.sh, given the same way (the top level
# looks for it without caching what it finds).
set(SELFPATCH_ZSTD_MINGW "${SELFPATCH_ZSTD_MINGW}" CACHE PATH
    "Prefix of the MinGW build of libzstd (include/zstd.h, lib/libzstd.a)")
if(NOT "$ENV{SELFPATCH_ZSTD_MINGW}" STREQUAL "")
  set(SELFPATCH_ZSTD_MINGW "$ENV{SELFPATCH_ZSTD_MINGW}" CACHE PATH
      "Prefix of the MinGW build of libzstd (include/zstd.h, lib/libzstd.a)" FORCE)
endif()
set(SELFPATCH_XZ_MINGW "${SELFPATCH_XZ_MINGW}" CACHE PATH
    "Prefix of the MinGW build of liblzma (include/lzma.h, lib/liblzma.a)")
if(NOT "$ENV{SELFPATCH_XZ_MINGW}" STREQUAL "")
  set(SELFPATCH_XZ_MINGW "$ENV{SELFPATCH_XZ_MINGW}" CACHE PATH
      "Prefix of the MinGW build of liblzma (include/lzma.h, lib/liblzma.a)" FORCE)
endif()

# Look for libraries and headers only in the MinGW sysroot and our library builds, programs
# only on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SELFPATCH_MINGW_PREFIX} ${SELFPATCH_OPENSSL_MINGW}
    ${SELFPATCH_ZSTD_MINGW} ${SELFPATCH_XZ_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${SELFPATCH_OPENSSL_MINGW})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Tests built for Windows run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
