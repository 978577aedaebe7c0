# The benchmark programs of make bench (bench/*.bench.sh), built on request
# only (target "benchmarks"), never by make test:
#   image_copies_bench  the image's copy routines against the C library's
#                       (bench/aarch64.cmake, in the AArch64 sub-build);
#   placement_bench     module placement and ELF loading over the simulator's
#                       memory against one memmove (Google Benchmark), with
#                       memmove and memcpy wrapped to count the bytes copied;
#   dt_memory_bench     device-tree memory discovery over trees of many memory
#                       nodes against one walk over the same tree;
#   read_and_move       the zqsim benchmark's yardstick: the image file read
#                       into fresh memory and one memmove of the bytes its
#                       modules move.
add_custom_target(image_copies_bench
  COMMAND ${CMAKE_COMMAND} --build ${ZQ_AARCH64_BUILD_DIR} --target image_copies_bench
  VERBATIM)
add_dependencies(image_copies_bench aarch64)

find_package(benchmark REQUIRED)
add_executable(placement_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/placement.cc)
target_link_libraries(placement_bench PRIVATE test_support benchmark::benchmark)
target_link_options(placement_bench PRIVATE -Wl,--wrap=memmove -Wl,--wrap=memcpy)
set_target_properties(placement_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_HOST_DIR})

add_executable(dt_memory_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/dt_memory.cc)
target_link_libraries(dt_memory_bench PRIVATE test_support benchmark::benchmark)
set_target_properties(dt_memory_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_HOST_DIR})

add_executable(read_and_move EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/read_and_move.cc)
set_target_properties(read_and_move PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_HOST_DIR})

add_custom_target(benchmarks DEPENDS image_copies_bench placement_bench dt_memory_bench
                  read_and_move)
