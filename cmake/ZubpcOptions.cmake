# Compiler flags shared by every target of the project.
# Point order depends on exact float arithmetic: no contraction into FMA, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra -Wno-unused-parameter)
# Plain builds only warn, so that a newer compiler's new warning does not stop a developer; the
# test script and CI build with warnings as errors.
if(ZUBPC_WERROR)
  add_compile_options(-Werror)
endif()

# Debug sections are compressed in objects and binaries: every test program links the whole
# library, and uncompressed they take several gigabytes per build directory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(ZUBPC_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZUBPC_BUILD_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  if(ZUBPC_ASAN OR ZUBPC_TSAN)
    message(FATAL_ERROR "ZUBPC_BUILD_FUZZ brings its own sanitizers: leave ZUBPC_ASAN and ZUBPC_TSAN off")
  endif()
  # Everything is instrumented for coverage and runs under AddressSanitizer and UBSan; undefined
  # behaviour stops the run, so the fuzzer reports it as a finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZUBPC_ASAN AND ZUBPC_TSAN)
  message(FATAL_ERROR "ZUBPC_ASAN and ZUBPC_TSAN cannot be combined")
endif()
if(ZUBPC_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZUBPC_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
