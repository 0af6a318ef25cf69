# Cross build for 32-bit Windows with mingw-w64: cmake --preset mingw32
set(VELKAR_MINGW_TRIPLE i686-w64-mingw32)
set(VELKAR_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
