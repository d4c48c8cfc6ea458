# Parallel dispatch, double dispatch, point iterators and point sets on small built clouds.
zubpc_add_test(cloud_dispatch_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_buffers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/double_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/point_iterator_test.cpp
  LIBS zubpc_static)
target_include_directories(cloud_dispatch_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
