# The point page cache and its page scheduler, on small clouds built through the import road.
zubpc_add_test(cloud_page_cache_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_pages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/octree_cache_threads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_scheduler_test.cpp
  LIBS zubpc_static)
