include(CMakePackageConfigHelpers)

# libtarndbmgr finds libtarnplatform beside itself, also for a program whose
# linker dropped its own direct need of libtarnplatform (--as-needed).
set_target_properties(tarnplatform tarndbmgr PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS tarnplatform tarndbmgr EXPORT tarndbmgrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Both layers' headers install side by side under include/tarndbmgr/.
install(DIRECTORY platform/include/tarndbmgr tarndbmgr/include/tarndbmgr
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarndbmgr)
install(EXPORT tarndbmgrTargets NAMESPACE tarndbmgr:: DESTINATION ${TARN_CMAKE_DIR})
configure_package_config_file(cmake/tarndbmgrConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgrConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarndbmgrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgrConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgrConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR})

# The .pc finds its prefix from where it lies, so an install under another
# --prefix than the configured one still works.
file(RELATIVE_PATH TARN_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" TARN_PC_TO_PREFIX "${TARN_PC_TO_PREFIX}")
configure_file(cmake/tarndbmgr.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgr.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The metrics library: a target of its own export set, so that the package asks
# for prometheus-cpp only when it was built with it.
if(TARGET tarndbmgr-prometheus)
  set_target_properties(tarndbmgr-prometheus PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS tarndbmgr-prometheus EXPORT tarndbmgrPrometheusTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY tarndbmgr-prometheus/include/tarndbmgr
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT tarndbmgrPrometheusTargets NAMESPACE tarndbmgr:: DESTINATION ${TARN_CMAKE_DIR})
  configure_file(cmake/tarndbmgr-prometheus.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgr-prometheus.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarndbmgr-prometheus.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
