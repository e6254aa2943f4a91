# nghttp2 for the Windows build. Debian has no Windows build of it, so the library is built
# from Debian's own source package (so that Debian's security patches are in it, not just the
# upstream release) with the mingw-w64 cross compiler, once per source version, and cached.
# scripts/setup.sh windows adds the deb-src entries this needs.
#
# Defines the imported target quillmar_nghttp2 (a static library; NGHTTP2_STATICLIB for every
# consumer, or the headers would declare the functions as DLL imports).

set(QUILLMAR_NGHTTP2_CACHE "${PROJECT_SOURCE_DIR}/.cache/nghttp2-mingw" CACHE PATH
    "Where the Windows build of nghttp2 is kept between builds")

execute_process(COMMAND apt-cache showsrc --only-source nghttp2
                OUTPUT_VARIABLE source_record RESULT_VARIABLE showsrc_status ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)Version: [^\n]+" versions "${source_record}")
if(NOT showsrc_status EQUAL 0 OR NOT versions)
  message(FATAL_ERROR "No source package of nghttp2 is known to apt: run "
                      "'scripts/setup.sh windows' (it adds Debian's deb-src entries).")
endif()
# The highest version apt knows, which is the one it would download.
set(nghttp2_version "")
foreach(line IN LISTS versions)
  string(REGEX REPLACE "^\n?Version: " "" candidate "${line}")
  if(NOT nghttp2_version)
    set(nghttp2_version "${candidate}")
  else()
    execute_process(COMMAND dpkg --compare-versions "${candidate}" gt "${nghttp2_version}"
                    RESULT_VARIABLE newer)
    if(newer EQUAL 0)
      set(nghttp2_version "${candidate}")
    endif()
  endif()
endforeach()

string(REGEX REPLACE "[^A-Za-z0-9.+~-]" "_" version_directory "${nghttp2_version}")
set(nghttp2_root "${QUILLMAR_NGHTTP2_CACHE}/${version_directory}")
set(nghttp2_library "${nghttp2_root}/install/lib/libnghttp2.a")

if(NOT EXISTS "${nghttp2_library}")
  message(STATUS "Building nghttp2 ${nghttp2_version} for Windows from Debian's source package")
  file(REMOVE_RECURSE "${nghttp2_root}")
  file(MAKE_DIRECTORY "${nghttp2_root}/download")
  execute_process(COMMAND apt-get source --download-only "nghttp2=${nghttp2_version}"
                  WORKING_DIRECTORY "${nghttp2_root}/download"
                  OUTPUT_QUIET ERROR_VARIABLE download_errors RESULT_VARIABLE download_status)
  file(GLOB description "${nghttp2_root}/download/nghttp2_*.dsc")
  if(NOT download_status EQUAL 0 OR NOT description)
    message(FATAL_ERROR "apt-get source nghttp2 failed:\n${download_errors}")
  endif()
  # dpkg-source applies Debian's patches while unpacking.
  execute_process(COMMAND dpkg-source -x "${description}" "${nghttp2_root}/source"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # clock_gettime exists in mingw-w64 but its use leaves time_now_sec undefined at link time
  # when GetTickCount64 is found too; the GetTickCount64 clock is the one meant for Windows.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${nghttp2_root}/source" -B "${nghttp2_root}/build" -G Ninja
            "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_INSTALL_PREFIX=${nghttp2_root}/install" -DCMAKE_INSTALL_LIBDIR=lib
            -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
            -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=OFF
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${nghttp2_root}/build" --target install
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS "${nghttp2_library}")
    message(FATAL_ERROR "The nghttp2 build left no ${nghttp2_library}")
  endif()
endif()

add_library(quillmar_nghttp2 STATIC IMPORTED)
set_target_properties(quillmar_nghttp2 PROPERTIES
  IMPORTED_LOCATION "${nghttp2_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${nghttp2_root}/install/include"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
