# Checks on the built shared library and on the public header:
#  - the export table: ordinals 1 to 45 each once, names unique, and the
#    same names as the header declares;
#  - the dynamic symbol table holds exactly the names of the export table;
#  - every name resolves with dlsym, and two calls through it work;
#  - the soname carries the major version;
#  - the header compiles as strict C99 and as C++, with every signature
#    pinned.
set(VELKAR_LIB_CHECKS ${CMAKE_CURRENT_LIST_DIR})
set(VELKAR_HEADER ${CMAKE_SOURCE_DIR}/api/velkar.h)

add_test(NAME velkar_export_table
  COMMAND ${CMAKE_COMMAND} -DMODE=table -DEXPORTS=${VELKAR_EXPORTS_FILE} -DHEADER=${VELKAR_HEADER}
          -P ${VELKAR_LIB_CHECKS}/scripts/check_library.cmake)

if(TARGET velkar AND NOT WIN32 AND NOT APPLE)
  if(CMAKE_NM)
    add_test(NAME velkar_dynamic_symbols
      COMMAND ${CMAKE_COMMAND} -DMODE=dynsym -DEXPORTS=${VELKAR_EXPORTS_FILE}
              -DLIBRARY=$<TARGET_FILE:velkar> -DNM=${CMAKE_NM}
              -P ${VELKAR_LIB_CHECKS}/scripts/check_library.cmake)
  endif()
  if(CMAKE_READELF)
    add_test(NAME velkar_soname
      COMMAND ${CMAKE_COMMAND} -DMODE=soname -DLIBRARY=$<TARGET_FILE:velkar>
              -DREADELF=${CMAKE_READELF} -DMAJOR=${PROJECT_VERSION_MAJOR}
              -P ${VELKAR_LIB_CHECKS}/scripts/check_library.cmake)
  endif()

  add_executable(velkar_dlsym_check ${VELKAR_LIB_CHECKS}/dlsym_check.c)
  target_include_directories(velkar_dlsym_check PRIVATE ${CMAKE_SOURCE_DIR}/api)
  target_link_libraries(velkar_dlsym_check PRIVATE velkar_warnings ${CMAKE_DL_LIBS})
  # Built with the library, loaded only at run time.
  add_dependencies(velkar_dlsym_check velkar)
  add_test(NAME velkar_dlsym COMMAND velkar_dlsym_check $<TARGET_FILE:velkar> ${VELKAR_EXPORTS_FILE})
endif()

if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  add_test(NAME velkar_header_c99
    COMMAND ${CMAKE_C_COMPILER} -std=c99 -pedantic -Werror -Wall -Wextra -Wstrict-prototypes
            -fsyntax-only -I${CMAKE_SOURCE_DIR}/api ${VELKAR_LIB_CHECKS}/header_signatures.c)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  foreach(std c++98 c++17)
    add_test(NAME velkar_header_${std}
      COMMAND ${CMAKE_CXX_COMPILER} -x c++ -std=${std} -pedantic -Werror -Wall -Wextra
              -fsyntax-only -I${CMAKE_SOURCE_DIR}/api ${VELKAR_LIB_CHECKS}/header_signatures.c)
  endforeach()
endif()

# The card functions from C: images, access bits and key files against the
# tool's fixtures, then dump and restore against the simulator.
if(TARGET velkar AND NOT WIN32)
  add_executable(velkar_card_api_check ${VELKAR_LIB_CHECKS}/card_api_check.c)
  target_link_libraries(velkar_card_api_check PRIVATE velkar velkar_warnings)
  set(_velkar_card_fixtures ${CMAKE_SOURCE_DIR}/tests/cli/fixtures)
  add_test(NAME velkar_card_api_images
    COMMAND velkar_card_api_check ${_velkar_card_fixtures} ${CMAKE_CURRENT_BINARY_DIR})
  if(TARGET velkar-sim)
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    add_test(NAME velkar_card_api_sim
      COMMAND ${Python3_EXECUTABLE} ${VELKAR_LIB_CHECKS}/scripts/run_with_sim.py
              --sim $<TARGET_FILE:velkar-sim> --card-eml ${_velkar_card_fixtures}/card-1k.eml --
              $<TARGET_FILE:velkar_card_api_check> ${_velkar_card_fixtures}
              ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(velkar_card_api_sim PROPERTIES TIMEOUT 600 LABELS sim)
  endif()
endif()
