# What `cmake --install` gives a C or C++ project besides the libraries: the header, a CMake
# package (find_package(iq) with imported targets iq::headers, iq::iq_cpu, iq::iq_cpu_avx2 and,
# when built, iq::iq_cuda) and a pkg-config file. Both are relocatable: they find the installation
# from their own location.
include(CMakePackageConfigHelpers)

# Header only, for hosts that load the libraries at run time by name (dlopen) and link none.
add_library(iq_headers INTERFACE)
target_include_directories(iq_headers INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(iq_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS iq_headers EXPORT iqTargets)
install(FILES include/iq.h include/iq_loader.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(IQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/iq)
install(EXPORT iqTargets NAMESPACE iq:: DESTINATION ${IQ_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/iqConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/iqConfig.cmake INSTALL_DESTINATION ${IQ_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/iqConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/iqConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/iqConfigVersion.cmake
        DESTINATION ${IQ_CMAKE_DIR})

# pkg-config: the file sits in <prefix>/<libdir>/pkgconfig, so the prefix is found from there.
file(RELATIVE_PATH IQ_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" IQ_PC_PREFIX_FROM_PCDIR "${IQ_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/iq.pc.in ${CMAKE_CURRENT_BINARY_DIR}/iq.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/iq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
