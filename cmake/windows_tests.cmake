# The test binary on Windows: GoogleTest built from Debian's sources with the cross compiler, and
# no OpenSSL for the local HTTPS peer (a stand-in that refuses to start takes its place) nor for
# the proxy peer's TLS; the tests that need them are left out of the Windows run by
# tests/windows/check.sh.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Not our code: built without our warnings-as-errors.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
list(FILTER TEST_SOURCES EXCLUDE REGEX "tests/support/tls_peer\\.cpp$")
# The binary started as a child process (fork/exec, the build's own path to it): the Windows
# stage of scripts/test checks the .exe's switches, banner and taken port from outside instead.
list(FILTER TEST_SOURCES EXCLUDE REGEX "tests/service/process_test\\.cpp$")
list(APPEND TEST_SOURCES tests/windows/tls_peer_without_openssl.cpp)
set(TEST_TLS_LINK "")
set(TEST_DEFINITIONS QTEST_WITHOUT_OPENSSL)
