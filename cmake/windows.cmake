# Windows: velkar.dll, its import library and the module-definition file
# that lists every export under its undecorated name at its ordinal.
#
# Included from the top-level CMakeLists on WIN32. The same file, run with
# cmake -P, writes the module-definition file: the export list comes from
# api/exports.txt, the symbol of each export from the compiled objects, so
# on 32-bit Windows each entry carries the __stdcall suffix (rf_init@8) that
# the linker strips again (--kill-at) for the exported name while the
# import library keeps it for callers that include velkar.h.

if(CMAKE_SCRIPT_MODE_FILE)
  # Arguments: VELKAR_NM, VELKAR_EXPORTS, VELKAR_DEF, VELKAR_OBJECTS (joined by "|").
  string(REPLACE "|" ";" objects "${VELKAR_OBJECTS}")
  execute_process(COMMAND ${VELKAR_NM} -g --defined-only ${objects}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "${VELKAR_NM} failed on the library's objects")
  endif()
  string(REGEX MATCHALL "[^\n]+" symbol_lines "${symbols}")

  file(STRINGS ${VELKAR_EXPORTS} export_lines REGEX "^[0-9]+ [A-Za-z_][A-Za-z0-9_]*$")
  set(def "; Generated from api/exports.txt: every export at its ordinal.\n")
  string(APPEND def "LIBRARY velkar.dll\nEXPORTS\n")
  foreach(line ${export_lines})
    string(REGEX MATCH "^([0-9]+) (.+)$" _ "${line}")
    set(ordinal ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(symbol "")
    foreach(s ${symbol_lines})
      # "<address> T <symbol>", the symbol with the platform's prefix and,
      # for __stdcall, the argument size.
      if(s MATCHES " T _?(${name}(@[0-9]+)?)$")
        set(symbol ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
    if(symbol STREQUAL "")
      message(FATAL_ERROR "export ${name} (ordinal ${ordinal}) is not defined by the library")
    endif()
    string(APPEND def "    ${symbol} @${ordinal}\n")
  endforeach()
  file(WRITE ${VELKAR_DEF}.tmp "${def}")
  file(COPY_FILE ${VELKAR_DEF}.tmp ${VELKAR_DEF} ONLY_IF_DIFFERENT)
  file(REMOVE ${VELKAR_DEF}.tmp)
  return()
endif()

set(VELKAR_DEF_FILE ${CMAKE_BINARY_DIR}/velkar.def)
add_custom_command(
  OUTPUT ${VELKAR_DEF_FILE}
  COMMAND ${CMAKE_COMMAND} -DVELKAR_NM=${CMAKE_NM} -DVELKAR_EXPORTS=${VELKAR_EXPORTS_FILE}
          -DVELKAR_DEF=${VELKAR_DEF_FILE}
          "-DVELKAR_OBJECTS=$<JOIN:$<TARGET_OBJECTS:velkar_core>;$<TARGET_OBJECTS:velkar_cardlib_c>,|>"
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELKAR_EXPORTS_FILE} ${CMAKE_CURRENT_LIST_FILE} $<TARGET_OBJECTS:velkar_core>
          $<TARGET_OBJECTS:velkar_cardlib_c>
  COMMENT "Writing the module-definition file velkar.def"
  VERBATIM)

# velkar.dll (not libvelkar.dll): callers load the module by the name
# velkar. Its import library is libvelkar.dll.a beside the static
# libvelkar.a. The DLL carries the C++ runtime inside, so it depends on
# system DLLs only.
target_sources(velkar PRIVATE ${VELKAR_DEF_FILE})
set_target_properties(velkar PROPERTIES PREFIX "")
if(MINGW)
  target_link_options(velkar PRIVATE -static -static-libgcc -static-libstdc++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # __stdcall names leave the DLL undecorated (rf_init), while callers
    # compiled with velkar.h refer to rf_init@8: the import library that
    # the linker writes knows only the former, so dlltool writes it anew
    # from the module-definition file, decorated names mapped to the
    # undecorated exports.
    if(NOT CMAKE_DLLTOOL)
      message(FATAL_ERROR "dlltool not found: the 32-bit import library needs it")
    endif()
    target_link_options(velkar PRIVATE -Wl,--kill-at)
    add_custom_command(TARGET velkar POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${VELKAR_DEF_FILE}
              --dllname $<TARGET_FILE_NAME:velkar> --output-lib $<TARGET_LINKER_FILE:velkar>
      COMMENT "Writing the import library with __stdcall names"
      VERBATIM)
  endif()
endif()

install(FILES ${VELKAR_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# velkar.lib, the import library MSVC's linker takes, written from the same
# module-definition file by binutils' dlltool: on x86 it maps the __stdcall
# names callers refer to (_rf_init@8) to the plain exports, as
# libvelkar.dll.a does for mingw.
if(MINGW)
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "dlltool not found: velkar.lib needs it (Debian: mingw-w64)")
  endif()
  set(VELKAR_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/velkar.lib)
  add_custom_command(
    OUTPUT ${VELKAR_MSVC_IMPLIB}
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${VELKAR_DEF_FILE} --dllname velkar.dll
            --output-lib velkar.lib
    # Named from here: dlltool names the members after the output's path.
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${VELKAR_DEF_FILE}
    COMMENT "Writing velkar.lib, the import library for MSVC"
    VERBATIM)
  add_custom_target(velkar_msvc_implib ALL DEPENDS ${VELKAR_MSVC_IMPLIB})
endif()

# The release zip, velkar-<version>-win64.zip or -win32.zip: the DLL, its
# import libraries (mingw's and MSVC's) and .def, the headers, velkar.exe, the licence and a
# README.txt (cmake/windows-release.cmake writes it; the test
# windows_release checks it). Built with the tool, so only when the tool is.
if(VELKAR_BUILD_TOOLS)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_velkar_arch win64)
    set(_velkar_machine x64)
  else()
    set(_velkar_arch win32)
    set(_velkar_machine x86)
  endif()
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "strip not found: the release zip needs the cross toolchain's strip")
  endif()
  set(VELKAR_RELEASE_ZIP ${CMAKE_BINARY_DIR}/velkar-${PROJECT_VERSION}-${_velkar_arch}.zip)
  string(REGEX REPLACE "-g\\+\\+(-posix)?$" "" _velkar_triple "${CMAKE_CXX_COMPILER}")
  get_filename_component(_velkar_triple ${_velkar_triple} NAME)
  set(_velkar_release_files
      $<TARGET_FILE:velkar> $<TARGET_LINKER_FILE:velkar> ${VELKAR_DEF_FILE} ${VELKAR_MSVC_IMPLIB}
      $<TARGET_FILE:velkar_cli> ${PROJECT_SOURCE_DIR}/api/velkar.h
      ${PROJECT_SOURCE_DIR}/api/velkar.hpp ${PROJECT_SOURCE_DIR}/LICENSE
      ${CMAKE_CURRENT_LIST_DIR}/windows-release-README.txt.in)
  add_custom_command(
    OUTPUT ${VELKAR_RELEASE_ZIP}
    COMMAND ${CMAKE_COMMAND} -DVELKAR_ZIP=${VELKAR_RELEASE_ZIP} -DVELKAR_STRIP=${CMAKE_STRIP}
            -DVELKAR_DLL=$<TARGET_FILE:velkar> -DVELKAR_IMPLIB=$<TARGET_LINKER_FILE:velkar>
            -DVELKAR_DEF=${VELKAR_DEF_FILE} -DVELKAR_MSVC_IMPLIB=${VELKAR_MSVC_IMPLIB}
            -DVELKAR_EXE=$<TARGET_FILE:velkar_cli>
            -DVELKAR_HEADER=${PROJECT_SOURCE_DIR}/api/velkar.h
            -DVELKAR_HPP=${PROJECT_SOURCE_DIR}/api/velkar.hpp
            -DVELKAR_LICENSE=${PROJECT_SOURCE_DIR}/LICENSE
            -DVELKAR_README=${CMAKE_CURRENT_LIST_DIR}/windows-release-README.txt.in
            -DVELKAR_VERSION=${PROJECT_VERSION} -DVELKAR_ARCH=${_velkar_arch}
            -DVELKAR_MACHINE=${_velkar_machine} -DVELKAR_TRIPLE=${_velkar_triple}
            -P ${CMAKE_CURRENT_LIST_DIR}/windows-release.cmake
    DEPENDS ${_velkar_release_files} ${CMAKE_CURRENT_LIST_DIR}/windows-release.cmake velkar
            velkar_cli
    COMMENT "Writing the release zip velkar-${PROJECT_VERSION}-${_velkar_arch}.zip"
    VERBATIM)
  add_custom_target(release_zip ALL DEPENDS ${VELKAR_RELEASE_ZIP})
  unset(_velkar_release_files)
  unset(_velkar_triple)
endif()
