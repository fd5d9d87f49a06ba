# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (posix thread model: GoogleTest
# needs std::mutex). The static libcrypto comes from scripts/build-openssl-mingw.sh; pass its
# output directory as SELFPATCH_OPENSSL_MINGW (cache variable or environment variable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SELFPATCH_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SELFPATCH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SELFPATCH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SELFPATCH_MINGW_PREFIX}-windres)

if(NOT SELFPATCH_OPENSSL_MINGW AND DEFINED ENV{SELFPATCH_OPENSSL_MINGW})
  set(SELFPATCH_OPENSSL_MINGW $ENV{SELFPATCH_OPENSSL_MINGW})
endif()
set(SELFPATCH_OPENSSL_MINGW "${SELFPATCH_OPENSSL_MINGW}" CACHE PATH
    "Prefix of the MinGW build of libcrypto (include/, lib/libcrypto.a)")
# The decompress-only libzstd of scripts/build-zstd-mingw.sh, given the same way.
if(NOT SELFPATCH_ZSTD_MINGW AND DEFINED ENV{SELFPATCH_ZSTD_MINGW})
  set(SELFPATCH_ZSTD_MINGW $ENV{SELFPATCH_ZSTD_MINGW})
endif()
set(SELFPATCH_ZSTD_MINGW "${SELFPATCH_ZSTD_MINGW}" CACHE PATH
    "Prefix of the MinGW build of libzstd (include/zstd.h, lib/libzstd.a)")

# Look for libraries and headers only in the MinGW sysroot and our libcrypto build, programs
# only on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SELFPATCH_MINGW_PREFIX} ${SELFPATCH_OPENSSL_MINGW}
    ${SELFPATCH_ZSTD_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${SELFPATCH_OPENSSL_MINGW})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Tests built for Windows run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
