include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zubpc zubhost EXPORT zubpcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpc)
# The installed headers: those that declare an exported class or function (they use ZUBPC_API),
# the headers these include, and the host layer's, which are the API of libzubhost. Internal
# helpers and the format readers stay in the source tree.
function(zubpc_public_headers out)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(GLOB_RECURSE headers RELATIVE ${src} ${src}/*.h)
  set(queue "")
  foreach(h ${headers})
    if(h MATCHES "^host/")
      list(APPEND queue ${h})
    elseif(NOT h MATCHES "^formats/")
      file(STRINGS ${src}/${h} exported REGEX "ZUBPC_(C_)?API")
      if(exported)
        list(APPEND queue ${h})
      endif()
    endif()
  endforeach()
  set(done "")
  while(queue)
    list(POP_FRONT queue h)
    if(h IN_LIST done)
      continue()
    endif()
    list(APPEND done ${h})
    file(STRINGS ${src}/${h} lines REGEX "^#include \"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS ${src}/${included} AND NOT included IN_LIST done)
        list(APPEND queue ${included})
      endif()
    endforeach()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

zubpc_public_headers(_zubpc_headers)
foreach(h ${_zubpc_headers})
  get_filename_component(_dir ${h} DIRECTORY)
  install(FILES src/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpc/${_dir})
endforeach()
install(EXPORT zubpcTargets NAMESPACE zubpc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zubpc)
configure_package_config_file(cmake/zubpcConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zubpcConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zubpc)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zubpcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zubpcConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zubpcConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zubpc)
