# Writes the Windows release zip: run with cmake -P by the release_zip
# target of cmake/windows.cmake, which passes
#   VELKAR_ZIP       the zip to write (velkar-<version>-win64.zip or -win32.zip)
#   VELKAR_STRIP     the cross toolchain's strip
#   VELKAR_DLL VELKAR_IMPLIB VELKAR_MSVC_IMPLIB VELKAR_DEF VELKAR_EXE
#   VELKAR_HEADER VELKAR_HPP
#   VELKAR_LICENSE   the files that go in
#   VELKAR_README    README.txt's template, with VELKAR_VERSION, VELKAR_ARCH
#                    (win64, win32), VELKAR_TRIPLE and VELKAR_MACHINE (x64,
#                    x86) to fill it
#
# The zip holds one folder named as the zip, so that unpacking it puts
# nothing else beside what was there:
#   velkar-<version>-<arch>/README.txt, LICENSE
#   velkar-<version>-<arch>/bin/velkar.dll, velkar.exe
#   velkar-<version>-<arch>/include/velkar.h, velkar.hpp
#   velkar-<version>-<arch>/lib/libvelkar.dll.a, velkar.lib, velkar.def
# tests/windows/check_release.sh checks that list.

get_filename_component(name ${VELKAR_ZIP} NAME_WLE)
get_filename_component(out_dir ${VELKAR_ZIP} DIRECTORY)
set(stage_root ${out_dir}/release-stage)
set(stage ${stage_root}/${name})
file(REMOVE_RECURSE ${stage_root})
file(MAKE_DIRECTORY ${stage}/bin ${stage}/include ${stage}/lib)

# The binaries without symbols and debugging sections (the exports stay:
# they are a table of their own); the build folder keeps the full ones
# for a debugger.
foreach(binary ${VELKAR_DLL} ${VELKAR_EXE})
  get_filename_component(file ${binary} NAME)
  execute_process(COMMAND ${VELKAR_STRIP} --strip-all -o ${stage}/bin/${file} ${binary}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${VELKAR_STRIP} failed on ${binary}")
  endif()
endforeach()
file(COPY ${VELKAR_HEADER} ${VELKAR_HPP} DESTINATION ${stage}/include)
file(COPY ${VELKAR_IMPLIB} ${VELKAR_MSVC_IMPLIB} ${VELKAR_DEF} DESTINATION ${stage}/lib)
file(COPY ${VELKAR_LICENSE} DESTINATION ${stage})

# README.txt with Windows line ends, for the editors that still need them.
if(VELKAR_ARCH STREQUAL "win32")
  set(VELKAR_CALLING "On 32-bit Windows every function is __stdcall (VELKAR_CALL in velkar.h)
and exported under its plain name (rf_init). velkar.def and the import
libraries (velkar.lib for MSVC, libvelkar.dll.a for mingw) name each as
compilers refer to it (rf_init@8) and map it to the plain export, so a
program linked with either finds it. Bind at run
time with GetProcAddress(dll, \"rf_init\") through a pointer declared with
VELKAR_CALL.")
else()
  set(VELKAR_CALLING "64-bit Windows has one calling convention; every function is exported
under its plain name (rf_init), for GetProcAddress(dll, \"rf_init\") too.")
endif()
file(READ ${VELKAR_README} readme)
string(CONFIGURE "${readme}" readme @ONLY)
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE ${stage}/README.txt "${readme}")

# Stable entry order and times, so the same build gives the same zip;
# written under another name first, so that a failure leaves no zip.
file(REMOVE ${VELKAR_ZIP} ${VELKAR_ZIP}.part)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${VELKAR_ZIP}.part --format=zip
          "--mtime=2000-01-01 00:00:00 UTC" ${name}/README.txt ${name}/LICENSE
          ${name}/bin/velkar.dll ${name}/bin/velkar.exe ${name}/include/velkar.h
          ${name}/include/velkar.hpp ${name}/lib/libvelkar.dll.a ${name}/lib/velkar.lib
          ${name}/lib/velkar.def
  WORKING_DIRECTORY ${stage_root}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${VELKAR_ZIP}.part)
  message(FATAL_ERROR "writing ${VELKAR_ZIP} failed")
endif()
file(RENAME ${VELKAR_ZIP}.part ${VELKAR_ZIP})
file(REMOVE_RECURSE ${stage_root})
