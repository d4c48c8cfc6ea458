zubpc_add_test(builder_octree_tests
  SOURCES octree_build_phases_test.cpp
  LIBS zubpc_static)

zubpc_add_test(builder_update_auxiliary_tests
  SOURCES update_auxiliary_builder_test.cpp
  LIBS zubpc_static)
