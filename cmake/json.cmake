# nlohmann-json (Debian: nlohmann-json3-dev), header-only, for the card
# library's JSON images and the tool's --json: the target
# nlohmann_json::nlohmann_json, defined once for the whole build.
#
# A cross toolchain finds headers below its own root only, so that the
# build machine's C library cannot stand in for the target's (see
# cmake/toolchains/mingw-common.cmake). A header-only library is the same
# for every target: the build machine's folder is linked into a folder of
# the build's own, and that one is included, so nothing else of the build
# machine's include folder is ever seen.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(VELKAR_HOST_INCLUDE_DIR /usr/include
      CACHE PATH "The build machine's folder with CLI/ and nlohmann/ (Debian: libcli11-dev, nlohmann-json3-dev)")
  set(VELKAR_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${VELKAR_HOST_HEADERS})
  if(NOT EXISTS ${VELKAR_HOST_INCLUDE_DIR}/nlohmann/json.hpp)
    message(FATAL_ERROR "The card library needs nlohmann/json.hpp in VELKAR_HOST_INCLUDE_DIR "
                        "(${VELKAR_HOST_INCLUDE_DIR}); Debian: nlohmann-json3-dev.")
  endif()
  file(CREATE_LINK ${VELKAR_HOST_INCLUDE_DIR}/nlohmann ${VELKAR_HOST_HEADERS}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VELKAR_HOST_HEADERS})
else()
  find_package(nlohmann_json 3 QUIET GLOBAL)
  if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "The card library needs nlohmann-json 3 (Debian: nlohmann-json3-dev).")
  endif()
endif()
