zubpc_add_test(builder_lod_tests
  SOURCES
    coverage_radii_test.cpp
    median_select_test.cpp
    lod_cache_test.cpp
    lod_node_cache_test.cpp
    lod_builder_test.cpp
    lod_iterations_test.cpp
    lod_test_support.cpp
    lod_builder_test_support.cpp
  LIBS zubpc_static)
