# Fuzz harnesses (fuzz/*.cc but the shared pieces). Two builds of each:
#   - with ZQ_FUZZ=ON (clang, `make fuzz` into build/fuzz): fuzz_NAME, a
#     libFuzzer binary with ASan and UBSan over the whole core;
#   - always: fuzz_replay_NAME, the harness fed by replay_main.cc, and the
#     test fuzz.NAME that replays fuzz/corpus/NAME and fuzz/crashes/NAME.
set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB fuzz_harnesses CONFIGURE_DEPENDS ${FUZZ_DIR}/*.cc)
list(FILTER fuzz_harnesses EXCLUDE REGEX "/(fuzz_support|replay_main)\\.cc$")

add_library(zqfuzz STATIC ${FUZZ_DIR}/fuzz_support.cc)
target_link_libraries(zqfuzz PUBLIC zqhost zqsim_board zqpack zqcore)

# The simulated board and the test stand-ins are the rig, not what is fuzzed:
# without coverage feedback of their own, whole boots run several times
# faster and the fuzzer steers by the core alone. Their memory accesses stay
# checked.
if(ZQ_FUZZ)
  target_compile_options(zqsim_board PRIVATE -fno-sanitize=fuzzer-no-link)
  target_compile_options(zqhost PRIVATE -fno-sanitize=fuzzer-no-link)
endif()

set(fuzz_names)
foreach(harness ${fuzz_harnesses})
  get_filename_component(name ${harness} NAME_WE)
  list(APPEND fuzz_names ${name})

  if(ZQ_TESTS)
    add_executable(fuzz_replay_${name} ${harness} ${FUZZ_DIR}/replay_main.cc)
    target_link_libraries(fuzz_replay_${name} PRIVATE zqfuzz)
    add_test(NAME fuzz.${name}
             COMMAND fuzz_replay_${name} ${FUZZ_DIR}/corpus/${name} ${FUZZ_DIR}/crashes/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endif()

  if(ZQ_FUZZ)
    add_executable(fuzz_${name} ${harness})
    target_link_libraries(fuzz_${name} PRIVATE zqfuzz)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endforeach()

if(ZQ_FUZZ)
  list(TRANSFORM fuzz_names PREPEND fuzz_ OUTPUT_VARIABLE fuzz_targets)
  add_custom_target(fuzzers DEPENDS ${fuzz_targets})
endif()
