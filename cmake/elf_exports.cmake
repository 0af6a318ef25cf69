# ELF systems: the linker keeps global only the names of api/exports.txt.
# Hidden visibility already hides the library's own code, but the standard
# library's templates are declared visible, so an instantiation the
# compiler does not inline (in a build without optimization, above all)
# would otherwise be exported with the library.
file(STRINGS ${VELKAR_EXPORTS_FILE} _velkar_export_lines REGEX "^[0-9]+[ \t]+[A-Za-z_]")
set(_velkar_map "/* Generated from api/exports.txt. */\n{\n  global:\n")
foreach(_velkar_line IN LISTS _velkar_export_lines)
  string(REGEX REPLACE "^[0-9]+[ \t]+([A-Za-z_0-9]+).*" "\\1" _velkar_name "${_velkar_line}")
  string(APPEND _velkar_map "    ${_velkar_name};\n")
endforeach()
string(APPEND _velkar_map "  local:\n    *;\n};\n")
set(_velkar_map_file ${CMAKE_CURRENT_BINARY_DIR}/velkar.map)
file(WRITE ${_velkar_map_file}.in "${_velkar_map}")
configure_file(${_velkar_map_file}.in ${_velkar_map_file} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELKAR_EXPORTS_FILE})
target_link_options(velkar PRIVATE "LINKER:--version-script=${_velkar_map_file}")
set_property(TARGET velkar APPEND PROPERTY LINK_DEPENDS ${_velkar_map_file})
