# The simulator's command line: packed test images booted on each board,
# over the compiled fixture trees and the real board trees.
add_executable(make_sim_payloads ${CMAKE_CURRENT_LIST_DIR}/make_sim_payloads.cc)
target_link_libraries(make_sim_payloads PRIVATE test_support)

add_tool_test(zqsim_cli zqsim_cli.sh $<TARGET_FILE:zqsim> $<TARGET_FILE:zqimage>
              $<TARGET_FILE:make_bare_image> $<TARGET_FILE:make_sim_payloads> ${DT_FIXTURE_DIR}
              ${BOARD_DTB_DIR})
