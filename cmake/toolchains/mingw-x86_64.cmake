# Cross build for 64-bit Windows with mingw-w64: cmake --preset mingw64
set(VELKAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(VELKAR_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
