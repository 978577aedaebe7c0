# Tests beyond the unit test binary; each area registers its own.
#   test/fixtures/tests.cmake device trees compiled for the tests (first: the others use them)
#   test/tools/tests.cmake    image builder and simulator command lines
#   test/reloc/tests.cmake    relocation: the firmware library's routine (qemu-user), the build's guard
#   test/runtime/tests.cmake  the image's own runtime against the C library (qemu-user)
#   test/system/tests.cmake   emulated boots under real firmware (label "system")
# and shellcheck over every shell script of the repository.
if(ZQ_TESTS)
  foreach(area fixtures tools reloc runtime)
    include(${CMAKE_SOURCE_DIR}/test/${area}/tests.cmake)
  endforeach()
  add_test(NAME shellcheck
           COMMAND bash ${CMAKE_SOURCE_DIR}/mk/check_shell_scripts.sh ${CMAKE_SOURCE_DIR})
endif()
if(ZQ_SYSTEM_TESTS)
  include(${CMAKE_SOURCE_DIR}/test/system/tests.cmake)
endif()
