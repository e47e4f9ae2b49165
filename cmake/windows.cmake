# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake): the same sources with
# the platform's own files, every library linked into the programs (no DLL beside them but
# Windows' own). Debian has no MinGW builds of OpenSSL or libidn2: TLS and international host
# names go through Windows' own interfaces instead, and Boost and {fmt} come header-only from the
# build machine's headers.

# Boost and {fmt} headers reached through a folder holding only links to them: the whole system
# include folder would put Linux's C headers in front of MinGW's.
set(QWIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${QWIN_INCLUDE})
foreach(dir boost fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: install libboost1.81-dev and libfmt-dev")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QWIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Template-heavy sources pass the default object format's limit on sections.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QWIN_INCLUDE})
# Boost.JSON compiled once into its own library, from its header-only form.
add_library(qboost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(qboost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS qboost_json)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${QWIN_INCLUDE})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY)

find_package(Threads REQUIRED)
find_library(ZLIB_ARCHIVE NAMES libz.a REQUIRED)
set(ZLIB_LINK ${ZLIB_ARCHIVE})
set(IDN2_LINK "")
# Sockets (Asio), international host names (IdnToAscii), and TLS through SSPI.
set(QSYSTEM_LIBS ws2_32 mswsock normaliz secur32 crypt32)
