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
          "-DVELKAR_OBJECTS=$<JOIN:$<TARGET_OBJECTS:velkar_core>,|>"
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELKAR_EXPORTS_FILE} ${CMAKE_CURRENT_LIST_FILE} $<TARGET_OBJECTS:velkar_core>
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
