# GoogleTest for the Windows cross build: the build machine has GoogleTest
# for itself only, so build it from Debian's source package (googletest,
# /usr/src/googletest) with the cross compiler, as the GTest::* targets that
# find_package(GTest) gives natively.
set(VELKAR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${VELKAR_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${VELKAR_GOOGLETEST_SOURCE}: "
                      "install the Debian package googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Windows threads and critical sections rather than winpthread.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
# SYSTEM: its headers, as installed ones are, stay out of the warnings.
add_subdirectory(${VELKAR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
