# Command-line tests of the image builder, over a bare bootstrapper stand-in
# made at test time (the real bare image needs the cross build).
if(TARGET zqimage)
  add_executable(make_bare_image ${CMAKE_CURRENT_LIST_DIR}/make_bare_image.cc)
  target_link_libraries(make_bare_image PRIVATE zqpack)

  add_executable(json_value ${CMAKE_CURRENT_LIST_DIR}/json_value.cc)
  target_link_libraries(json_value PRIVATE nlohmann_json::nlohmann_json)

  add_test(NAME zqimage_cli
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_cli.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:make_sim_payloads> $<TARGET_FILE:json_value>
                   ${CMAKE_BINARY_DIR}/tool-tests/zqimage_cli)
  set_tests_properties(zqimage_cli PROPERTIES LABELS tools)

  add_test(NAME install
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_test.sh
                   ${CMAKE_SOURCE_DIR}/scripts/install.sh $<TARGET_FILE:zqimage>
                   $<TARGET_FILE:zqsim> $<TARGET_FILE:make_bare_image>
                   ${CMAKE_BINARY_DIR}/tool-tests/install)
  set_tests_properties(install PROPERTIES LABELS tools)

  # Needs the bare image and the AArch64 cross compiler, as make test has.
  add_test(NAME installed_example
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/installed_example_test.sh
                   ${CMAKE_SOURCE_DIR}/scripts/install.sh $<TARGET_FILE:zqimage>
                   $<TARGET_FILE:zqsim> ${ZQ_OUTPUT_DIR}/bootstrap.efi
                   ${CMAKE_BINARY_DIR}/tool-tests/installed_example)
  set_tests_properties(installed_example PROPERTIES LABELS tools)

  # Needs the bare image and the payloads: make image payloads, as make test does.
  add_test(NAME readme_examples
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/readme_test.sh ${CMAKE_SOURCE_DIR}/README.md
                   ${ZQ_OUTPUT_DIR} ${CMAKE_BINARY_DIR}/tool-tests/readme_examples)
  set_tests_properties(readme_examples PROPERTIES LABELS tools)

  # SD card images, with the data directory the host build fills.
  add_test(NAME zqimage_sdcard
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_sdcard.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:make_sim_payloads> ${zqimage_data_dir}
                   ${CMAKE_BINARY_DIR}/tool-tests/zqimage_sdcard)
  set_tests_properties(zqimage_sdcard PROPERTIES LABELS tools)

  add_test(NAME zqimage_check_card
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_check_card.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:make_sim_payloads> ${zqimage_data_dir}
                   ${CMAKE_BINARY_DIR}/tool-tests/zqimage_check_card)
  set_tests_properties(zqimage_check_card PROPERTIES LABELS tools)

  # Output files on a FAT card mounted through FUSE, under the faults of a
  # shim in front of the C library, through symbolic links, after killed runs.
  add_library(fault_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/fault_shim.c)
  target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME zqimage_outputs
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_outputs.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:fault_shim> ${CMAKE_BINARY_DIR}/tool-tests/zqimage_outputs)
  set_tests_properties(zqimage_outputs PROPERTIES LABELS tools)

  # Cards that boot over the network (sdcard --netboot).
  add_test(NAME zqimage_sdcard_netboot
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_sdcard_netboot.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:make_sim_payloads> ${CMAKE_BINARY_DIR}/tool-tests/zqimage_sdcard_netboot)
  set_tests_properties(zqimage_sdcard_netboot PROPERTIES LABELS tools)

  add_test(NAME zqimage_sign
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zqimage_sign.sh
                   $<TARGET_FILE:zqimage> $<TARGET_FILE:make_bare_image>
                   $<TARGET_FILE:json_value> ${zqimage_data_dir}
                   ${CMAKE_BINARY_DIR}/tool-tests/zqimage_sign)
  set_tests_properties(zqimage_sign PROPERTIES LABELS tools)
endif()

# The foreign layouts of test/support/foreign_image.h as files, and every
# tool over them (needs the bare image and the payloads, as make test builds
# them).
add_executable(foreign_image ${CMAKE_CURRENT_LIST_DIR}/foreign_image.cc)
target_link_libraries(foreign_image PRIVATE zqhost)
if(TARGET zqimage AND TARGET zqsim)
  add_test(NAME foreign_layouts
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/foreign_layouts.sh $<TARGET_FILE:zqimage>
                   $<TARGET_FILE:zqsim> $<TARGET_FILE:foreign_image>
                   ${ZQ_OUTPUT_DIR} ${CMAKE_BINARY_DIR}/tool-tests/foreign_layouts)
  set_tests_properties(foreign_layouts PROPERTIES LABELS tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/zqsim.cmake)
