# The Windows build's libraries: static cross-builds from Debian's source
# packages (scripts/bootstrap-windows.sh), found through CV_WINDOWS_DEPS_PREFIX
# (the toolchain file cmake/mingw-w64-x86_64.cmake). The programs import only
# system DLLs.
if(NOT CV_WINDOWS_DEPS_PREFIX)
  message(FATAL_ERROR "CV_WINDOWS_DEPS_PREFIX is not set; run scripts/bootstrap-windows.sh and pass the prefix it prints")
endif()
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static -static-libgcc -static-libstdc++)
# Unicode Windows API throughout; nothing from <windows.h> named min or max.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(libzip REQUIRED CONFIG)
# libzip's package neither names zlib nor says that its library is static.
add_library(cv_libzip INTERFACE)
target_link_libraries(cv_libzip INTERFACE libzip::zip ZLIB::ZLIB bcrypt advapi32)
target_compile_definitions(cv_libzip INTERFACE ZIP_STATIC)
add_library(PkgConfig::LIBZIP ALIAS cv_libzip)

find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIB deflate REQUIRED)
add_library(cv_libdeflate INTERFACE)
target_include_directories(cv_libdeflate INTERFACE ${LIBDEFLATE_INCLUDE_DIR})
target_link_libraries(cv_libdeflate INTERFACE ${LIBDEFLATE_LIB})
target_compile_definitions(cv_libdeflate INTERFACE LIBDEFLATE_STATIC)
add_library(PkgConfig::LIBDEFLATE ALIAS cv_libdeflate)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(cv_mbedtls INTERFACE)
target_include_directories(cv_mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(cv_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} bcrypt)

if(CV_BUILD_UI)
  set(wxWidgets_CONFIG_EXECUTABLE ${CV_WINDOWS_DEPS_PREFIX}/bin/wx-config)
  set(wxWidgets_CONFIG_OPTIONS --static=yes)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
endif()

find_package(GTest REQUIRED CONFIG)
