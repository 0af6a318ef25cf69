# Shared part of the mingw-w64 cross toolchains. The including file sets
# VELKAR_MINGW_TRIPLE (x86_64-w64-mingw32 or i686-w64-mingw32) and
# VELKAR_WINE_ARCH (win64 or win32).
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::thread and std::mutex work in the tests.
foreach(lang C CXX)
  if(lang STREQUAL "C")
    set(tool gcc)
  else()
    set(tool g++)
  endif()
  find_program(VELKAR_MINGW_${lang} NAMES ${VELKAR_MINGW_TRIPLE}-${tool}-posix
                                          ${VELKAR_MINGW_TRIPLE}-${tool} REQUIRED)
  set(CMAKE_${lang}_COMPILER ${VELKAR_MINGW_${lang}})
endforeach()
set(CMAKE_RC_COMPILER ${VELKAR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELKAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C++ runtime inside, so they run with nothing but
# system DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine, each architecture in a prefix of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine-run.sh ${VELKAR_WINE_ARCH})
