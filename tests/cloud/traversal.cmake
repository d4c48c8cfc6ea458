# The node quadtree and the traversal context with its orders.
zubpc_add_test(cloud_traversal_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_quadtree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traversal_context_test.cpp
  LIBS zubpc_static)
target_include_directories(cloud_traversal_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
