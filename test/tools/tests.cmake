# Command-line tests of the image builder, over a bare bootstrapper stand-in
# made at test time (the real bare image needs the cross build).

# add_tool_test(NAME SCRIPT ARG...): the shell script SCRIPT of this folder
# run with the ARGs and, last, a work folder of its own under tool-tests;
# labelled tools.
function(add_tool_test name script)
  add_test(NAME ${name}
           COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${ARGN}
                   ${CMAKE_BINARY_DIR}/tool-tests/${name})
  set_tests_properties(${name} PROPERTIES LABELS tools)
endfunction()

# The allowed include edges between the folders' layers (the table in
# include_edges.sh).
add_tool_test(include_edges include_edges.sh ${CMAKE_SOURCE_DIR})

add_executable(make_bare_image ${CMAKE_CURRENT_LIST_DIR}/make_bare_image.cc)
target_link_libraries(make_bare_image PRIVATE hostlib)

add_executable(json_value ${CMAKE_CURRENT_LIST_DIR}/json_value.cc)
target_link_libraries(json_value PRIVATE nlohmann_json::nlohmann_json)

add_tool_test(zqimage_cli zqimage_cli.sh $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
              $<TARGET_FILE:make_sim_payloads> $<TARGET_FILE:json_value>)

add_tool_test(install install_test.sh ${CMAKE_SOURCE_DIR}/scripts/install.sh
              $<TARGET_FILE:zqimage> $<TARGET_FILE:zqsim> $<TARGET_FILE:make_bare_image>)

# Needs the bare image and the AArch64 cross compiler, as make test has.
add_tool_test(installed_example installed_example_test.sh ${CMAKE_SOURCE_DIR}/scripts/install.sh
              $<TARGET_FILE:zqimage> $<TARGET_FILE:zqsim> ${ZQ_OUTPUT_DIR}/bootstrap.efi)

# Needs the bare image and the payloads: make image payloads, as make test does.
add_tool_test(readme_examples readme_test.sh ${CMAKE_SOURCE_DIR}/README.md ${ZQ_OUTPUT_DIR})

# SD card images, with the data directory the host build fills.
add_tool_test(zqimage_sdcard zqimage_sdcard.sh $<TARGET_FILE:zqimage>
              $<TARGET_FILE:make_bare_image> $<TARGET_FILE:make_sim_payloads> ${zqimage_data_dir})

add_tool_test(zqimage_check_card zqimage_check_card.sh $<TARGET_FILE:zqimage>
              $<TARGET_FILE:make_bare_image> $<TARGET_FILE:make_sim_payloads> ${zqimage_data_dir})

# Output files on a FAT card mounted through FUSE, under the faults of a
# shim in front of the C library, through symbolic links, after killed runs.
add_library(fault_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/fault_shim.c)
target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})
add_tool_test(zqimage_outputs zqimage_outputs.sh $<TARGET_FILE:zqimage>
              $<TARGET_FILE:make_bare_image> $<TARGET_FILE:fault_shim>)

# Cards that boot over the network (sdcard --netboot).
add_tool_test(zqimage_sdcard_netboot zqimage_sdcard_netboot.sh $<TARGET_FILE:zqimage>
              $<TARGET_FILE:make_bare_image> $<TARGET_FILE:make_sim_payloads>)

add_tool_test(zqimage_sign zqimage_sign.sh $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
              $<TARGET_FILE:json_value> ${zqimage_data_dir})

# The foreign layouts of test/support/foreign_image.h as files, and every
# tool over them (needs the bare image and the payloads, as make test builds
# them).
add_executable(foreign_image ${CMAKE_CURRENT_LIST_DIR}/foreign_image.cc)
target_link_libraries(foreign_image PRIVATE test_support)
add_tool_test(foreign_layouts foreign_layouts.sh $<TARGET_FILE:zqimage> $<TARGET_FILE:zqsim>
              $<TARGET_FILE:foreign_image> ${ZQ_OUTPUT_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/zqsim.cmake)
