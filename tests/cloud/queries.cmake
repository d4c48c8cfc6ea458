# Queries, boolean expressions, their evaluator, the voxel grid, the traverser and dispatcher
# interfaces, and the cloud's own query expression.
zubpc_add_test(cloud_query_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/boolean_ast_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boolean_expression_evaluator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boolean_expression_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/point_cloud_queries_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_expression_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spatial_queries_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sub_sampling_query_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traverser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voxel_grid_test.cpp
  LIBS zubpc_static)
target_include_directories(cloud_query_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
