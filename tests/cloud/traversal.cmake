# The traversal engine: metadata selection, the cloud's selection and dirty nodes, the node
# quadtree, the traversal context and its orders, and Traverse on small built clouds.
zubpc_add_test(cloud_traversal_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/accelerator_selection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/node_quadtree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traversal_metadata_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traverse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traversal_context_test.cpp
  LIBS zubpc_static)
target_include_directories(cloud_traversal_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
