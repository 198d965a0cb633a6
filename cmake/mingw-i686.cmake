# Cross-compiling for 32-bit Windows with mingw-w64 (the DLL build).
# VELMORA_WINDLL_PREFIX names the folder of the static C libraries built by
# windll/build-deps.sh; only that folder and the compiler's own are searched,
# and pkg-config reads only that folder's files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_host i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc)
set(CMAKE_CXX_COMPILER ${_host}-g++)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR ${_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_host}-ranlib CACHE FILEPATH "")

if(NOT VELMORA_WINDLL_PREFIX AND DEFINED ENV{VELMORA_WINDLL_PREFIX})
  set(VELMORA_WINDLL_PREFIX $ENV{VELMORA_WINDLL_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDLL_PREFIX)

# The POSIX thread flavour of the compiler, when installed, for std::thread
# and std::mutex (the win32 flavour has neither in GCC 12).
find_program(_posix_cxx ${_host}-g++-posix)
if(_posix_cxx)
  set(CMAKE_CXX_COMPILER ${_posix_cxx})
  find_program(_posix_cc ${_host}-gcc-posix)
  if(_posix_cc)
    set(CMAKE_C_COMPILER ${_posix_cc})
  endif()
endif()

# SSE2 arithmetic for float and double, as on x86-64, so that the DLL's
# results match the Linux build's to the last bit (x87 registers round
# differently).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
# The C runtime's gmtime_r and localtime_r, as POSIX names them.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")

set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${VELMORA_WINDLL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

if(VELMORA_WINDLL_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${VELMORA_WINDLL_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
