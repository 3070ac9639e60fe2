# cv_platform_sources(VAR FILES...): the files of FILES this system builds.
# NAME_linux.cpp is built on Linux only and NAME_win.cpp on Windows only; a
# plain NAME.cpp everywhere. A service with a part every platform shares keeps
# that part in the plain file and only the system's own part in the others.
function(cv_platform_sources var)
  set(_srcs "")
  foreach(f ${ARGN})
    if(f MATCHES "_win\\.cpp$")
      if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
        list(APPEND _srcs ${f})
      endif()
    elseif(f MATCHES "_linux\\.cpp$")
      if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        list(APPEND _srcs ${f})
      endif()
    else()
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  set(${var} ${_srcs} PARENT_SCOPE)
endfunction()

# cv_module_headers(TARGET FOLDER): TARGET and whoever links it include the
# headers of FOLDER (a folder of the source root) as "FOLDER/name.h", and no
# other folder's: an include folder of the target's own holds only a link to
# FOLDER. A header of another module is therefore found only by a target
# that links that module, so each module must link what it includes.
function(cv_module_headers target folder)
  set(_root ${PROJECT_BINARY_DIR}/module-include/${folder})
  set(_link ${_root}/${folder})
  set(_points_to "")
  if(IS_SYMLINK ${_link})
    file(READ_SYMLINK ${_link} _points_to)
  endif()
  if(NOT _points_to STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
    file(REMOVE ${_link})
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

# cv_module(NAME [PUBLIC DEPS...] [PRIVATE DEPS...]): the static library
# cv_NAME made of the folder's .cpp files that this system builds
# (cv_platform_sources), with the folder's headers (cv_module_headers).
# PUBLIC names what the module's headers include, PRIVATE what only its
# sources use. A folder without sources is an error: a library with nothing
# in it would hide a missing file.
function(cv_module name)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cv_${name}: dependencies go after PUBLIC or PRIVATE: ${M_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  cv_platform_sources(_srcs ${_all})
  if(NOT _srcs)
    message(FATAL_ERROR "cv_${name}: ${CMAKE_CURRENT_SOURCE_DIR} has no source file for ${CMAKE_SYSTEM_NAME}")
  endif()
  add_library(cv_${name} STATIC ${_srcs})
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  cv_module_headers(cv_${name} ${_folder})
  target_link_libraries(cv_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

# cv_test_dir(NAME [NO_MAIN] [LIBS ...] [PROPERTIES ...] [EXTRA_SOURCES ...]): one
# GoogleTest executable of every *_test.cpp in the folder, each test listed by
# name in CTest. NO_MAIN when the folder brings its own main (GUI tests).
function(cv_test_dir name)
  cmake_parse_arguments(T "NO_MAIN" "" "LIBS;PROPERTIES;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs} ${T_EXTRA_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} cv_testsupport GTest::gtest GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name}_tests PRIVATE GTest::gtest_main)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()
