include(GNUInstallDirs)

# Installed headers keep their folder, so "<folder>/qxName.h" works the same
# for a program built against the install.
set(TRELVAN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/TrelvanImap)
set(TRELVAN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TrelvanImap)

# qx_add_library(<target> <folder sources...> [DEPS libs...])
# One static library per subsystem folder; its headers are included as "<folder>/qxName.h".
function(qx_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<INSTALL_INTERFACE:${TRELVAN_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# qx_install_library(<target> NAME <exported name> [INTERNAL headers...])
# Installs the library as TrelvanImap::<name> (an alias of that name exists in
# the build too) with every header of its folder except the INTERNAL ones,
# which only the folder's sources include.
function(qx_install_library target)
  cmake_parse_arguments(ARG "" "NAME" "INTERNAL" ${ARGN})
  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS ARG_INTERNAL)
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "${target}: internal header ${header} does not exist")
    endif()
  endforeach()
  if(ARG_INTERNAL)
    list(REMOVE_ITEM headers ${ARG_INTERNAL})
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)

  # The headers need C++20 wherever they are included.
  target_compile_features(${target} PUBLIC cxx_std_20)
  # Instrumented libraries need the sanitizer runtime in whatever links them,
  # instrumented or not.
  if(TRELVAN_SANITIZE)
    string(REPLACE "," "$<COMMA>" sanitizers "${TRELVAN_SANITIZE}")
    target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:-fsanitize=${sanitizers}>)
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_NAME})
  add_library(TrelvanImap::${ARG_NAME} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY TRELVAN_INSTALLED_LIBRARIES ${target})

  install(TARGETS ${target} EXPORT TrelvanImapTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES ${headers} DESTINATION ${TRELVAN_INSTALL_INCLUDEDIR}/${folder} COMPONENT Development)
endfunction()

# qx_add_tests(<target> SOURCES files... DEPS libs...)
# One test binary per folder, its cases registered with CTest one by one.
function(qx_add_tests target)
  if(NOT TRELVAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(TRELVAN_SANITIZE MATCHES "thread")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qx_add_fuzzer(<target> SOURCES files... DEPS libs...)
# A libFuzzer target, built only with TRELVAN_FUZZ; scripts/fuzz.sh finds
# targets by their "_fuzz" suffix and runs each one.
function(qx_add_fuzzer target)
  if(NOT TRELVAN_FUZZ)
    return()
  endif()
  if(NOT target MATCHES "_fuzz$")
    message(FATAL_ERROR "qx_add_fuzzer: ${target} must end in _fuzz for scripts/fuzz.sh to find it")
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()
