# Levels of detail and versions of the accelerator implementation, on clouds built through the
# import road.
zubpc_add_test(cloud_lod_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/accelerator_lod_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/accelerator_iterations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_test_support.cpp
  LIBS zubpc_static)
