# The package another project finds with find_package(TrelvanImap): one
# imported target per subsystem library and TrelvanImap::TrelvanImap for all
# of them. Included after every folder has declared its libraries.
include(CMakePackageConfigHelpers)

get_property(TRELVAN_INSTALLED_LIBRARIES GLOBAL PROPERTY TRELVAN_INSTALLED_LIBRARIES)
add_library(qx_all INTERFACE)
target_link_libraries(qx_all INTERFACE ${TRELVAN_INSTALLED_LIBRARIES})
set_target_properties(qx_all PROPERTIES EXPORT_NAME TrelvanImap)
add_library(TrelvanImap::TrelvanImap ALIAS qx_all)
install(TARGETS qx_all EXPORT TrelvanImapTargets)

install(EXPORT TrelvanImapTargets NAMESPACE TrelvanImap:: DESTINATION ${TRELVAN_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TrelvanImapConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TrelvanImapConfig.cmake
                              INSTALL_DESTINATION ${TRELVAN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TrelvanImapConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TrelvanImapConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TrelvanImapConfigVersion.cmake
        DESTINATION ${TRELVAN_INSTALL_CMAKEDIR} COMPONENT Development)

# What a packager or an administrator needs beside the daemon.
foreach(doc trelvan-imapd.service accounts.sample architecture.md embedding.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
  endif()
endforeach()
