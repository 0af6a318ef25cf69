# Install rules, the exported CMake package and pkg-config. Everything
# installed lands below CMAKE_INSTALL_PREFIX in the GNUInstallDirs places;
# the CMake package and velkar.pc locate the rest relative to themselves, so
# an installed tree may be moved or unpacked anywhere (the package test
# unpacks the .debs into a scratch root).
#
# Every rule names its component, one per Debian package that
# packaging/debian/build-packages makes from it:
#   Runtime      libvelkar0      the shared library (libvelkar.so.0)
#   Development  libvelkar-dev   header, libvelkar.so link, static library,
#                                CMake and pkg-config files, man pages (3)
#   Tools        velkar          velkar, velkar-sim, their man pages, bash
#                                completion, udev example, README.Debian
#   Python       python3-velkar  the Python module
#   Licence      (none)          LICENSE; the packages carry it in copyright

include(CMakePackageConfigHelpers)

set(VELKAR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkar
    CACHE STRING "Where the CMake package files go, below the prefix")
# Where the Python module goes, below the prefix: where a Python looks
# there. Asked in turn are the prefix's own python3, the Python CMake finds
# and the system's /usr/bin/python3; the first with a site-packages or
# dist-packages directory below the prefix names it (Debian:
# lib/python3/dist-packages under /usr, lib/python3.X/dist-packages under
# /usr/local). If none looks there, the found Python's layout below the
# prefix (lib/python3.X/site-packages), reached through PYTHONPATH. It is
# worked out again when the prefix changes, unless it was set by hand.
if(NOT WIN32 AND (NOT DEFINED CACHE{VELKAR_INSTALL_PYTHONDIR}
                  OR (NOT "${_VELKAR_PYTHONDIR_PREFIX}" STREQUAL "${CMAKE_INSTALL_PREFIX}"
                      AND "${VELKAR_INSTALL_PYTHONDIR}" STREQUAL "${_VELKAR_PYTHONDIR_FOUND}")))
  set(_velkar_ask ${CMAKE_CURRENT_LIST_DIR}/../python/install_dir.py)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  set(_velkar_pydir "")
  foreach(_velkar_python ${CMAKE_INSTALL_PREFIX}/bin/python3 ${Python3_EXECUTABLE} /usr/bin/python3)
    if(_velkar_pydir STREQUAL "" AND EXISTS "${_velkar_python}")
      execute_process(COMMAND "${_velkar_python}" ${_velkar_ask} ${CMAKE_INSTALL_PREFIX}
                      OUTPUT_VARIABLE _velkar_pydir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endforeach()
  if(_velkar_pydir STREQUAL "" AND Python3_FOUND)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${_velkar_ask} --layout ${CMAKE_INSTALL_PREFIX}
                    OUTPUT_VARIABLE _velkar_pydir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(_velkar_pydir STREQUAL "")
    set(_velkar_pydir lib/python3/dist-packages)
  endif()
  message(STATUS "Python module: ${CMAKE_INSTALL_PREFIX}/${_velkar_pydir}")
  set(VELKAR_INSTALL_PYTHONDIR ${_velkar_pydir}
      CACHE STRING "Where the Python module goes, below the prefix" FORCE)
  set(_VELKAR_PYTHONDIR_PREFIX ${CMAKE_INSTALL_PREFIX} CACHE INTERNAL "")
  set(_VELKAR_PYTHONDIR_FOUND ${_velkar_pydir} CACHE INTERNAL "")
  unset(_velkar_ask)
  unset(_velkar_pydir)
endif()
set(VELKAR_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# The static archive links our warning flags privately; CMake would carry
# that as a link-only dependency into the export and then demand the flags
# target be exported too. The flags matter only to our own build.
get_target_property(_velkar_static_links velkar_static INTERFACE_LINK_LIBRARIES)
if(_velkar_static_links)
  list(TRANSFORM _velkar_static_links
       REPLACE "^\\$<LINK_ONLY:velkar_warnings>$" "$<BUILD_INTERFACE:$<LINK_ONLY:velkar_warnings>>")
  set_target_properties(velkar_static PROPERTIES INTERFACE_LINK_LIBRARIES "${_velkar_static_links}")
endif()
unset(_velkar_static_links)

# Consumers name the libraries velkar::velkar and velkar::velkar_static, both
# in an installed package and under add_subdirectory (the aliases).
set_target_properties(velkar PROPERTIES EXPORT_NAME velkar)
set_target_properties(velkar_static PROPERTIES EXPORT_NAME velkar_static)

install(TARGETS velkar velkar_static
  EXPORT velkarTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The header-only C++ wrapper, beside the C header it wraps.
install(FILES ${PROJECT_SOURCE_DIR}/api/velkar.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT velkarTargets
  NAMESPACE velkar::
  DESTINATION ${VELKAR_INSTALL_CMAKEDIR}
  COMPONENT Development)

configure_package_config_file(
  ${VELKAR_PACKAGING_DIR}/velkarConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velkarConfig.cmake
  INSTALL_DESTINATION ${VELKAR_INSTALL_CMAKEDIR})
# The soname carries the major version, so a package of another major
# version is not a match.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/velkarConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/velkarConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/velkarConfigVersion.cmake
  DESTINATION ${VELKAR_INSTALL_CMAKEDIR}
  COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own directory.
# Directories given as absolute paths stay absolute.
set(_velkar_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH _velkar_pc_up
     ${CMAKE_INSTALL_PREFIX}/${_velkar_pcdir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _velkar_pc_up "${_velkar_pc_up}")
set(VELKAR_PC_PREFIX "\${pcfiledir}/${_velkar_pc_up}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VELKAR_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VELKAR_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${VELKAR_PACKAGING_DIR}/velkar.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/velkar.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkar.pc DESTINATION ${_velkar_pcdir}
        COMPONENT Development)
unset(_velkar_pcdir)
unset(_velkar_pc_up)

# Documentation: the udev rule is an example to adapt (the reader's USB
# serial adapter differs from site to site), so it is not made active.
set(VELKAR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/velkar)
install(FILES ${VELKAR_PACKAGING_DIR}/udev/60-velkar.rules
        DESTINATION ${VELKAR_INSTALL_DOCDIR}/examples
        COMPONENT Tools)
install(FILES ${VELKAR_PACKAGING_DIR}/debian/README.Debian
        DESTINATION ${VELKAR_INSTALL_DOCDIR}
        COMPONENT Tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../LICENSE
        DESTINATION ${VELKAR_INSTALL_DOCDIR}
        COMPONENT Licence)

# The Python module, with a record of where the library it belongs to was
# installed, relative to the module itself.
if(NOT WIN32)
  file(RELATIVE_PATH _velkar_py_to_lib
       ${CMAKE_INSTALL_PREFIX}/${VELKAR_INSTALL_PYTHONDIR}/velkar
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py CONTENT
"# Written at install time: the library this module was installed with,
# relative to this file's directory.
LIBRARY = \"${_velkar_py_to_lib}/$<TARGET_SONAME_FILE_NAME:velkar>\"
")
  unset(_velkar_py_to_lib)
  install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../python/velkar
          DESTINATION ${VELKAR_INSTALL_PYTHONDIR}
          COMPONENT Python
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
          DESTINATION ${VELKAR_INSTALL_PYTHONDIR}/velkar
          COMPONENT Python)
endif()

# The tools are defined in directories added after this file; their rules
# are added once the whole tree has been read. Each is a target and the
# program name it builds.
set(VELKAR_TOOL_TARGETS velkar_cli velkar velkar-sim velkar-sim)
function(velkar_install_tools)
  set(_pairs ${VELKAR_TOOL_TARGETS})
  while(_pairs)
    list(POP_FRONT _pairs target tool)
    if(TARGET ${target})
      get_target_property(_name ${target} OUTPUT_NAME)
      if(NOT _name)
        set(_name ${target})
      endif()
      if(NOT _name STREQUAL tool)
        message(FATAL_ERROR "${target} builds '${_name}', not ${tool}: update VELKAR_TOOL_TARGETS")
      endif()
      install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
      install(FILES ${VELKAR_PACKAGING_DIR}/man/${tool}.1
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
              COMPONENT Tools)
    endif()
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velkar_install_tools)

# The manual pages of section 3, made from the header, and the shell
# completion, with their tests.
add_subdirectory(${VELKAR_PACKAGING_DIR} packaging)

# The Debian packages are built by packaging/debian/build-packages from
# the components above (see there why not by CPack). CPack makes a plain
# archive of the whole installation: on Windows a ZIP of the DLL, import
# library, header and CMake files.
set(CPACK_PACKAGE_NAME velkar)
set(CPACK_PACKAGE_VENDOR "The velkar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "driver library for a contactless card reader on a serial port")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_LIST_DIR}/../LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
