# Tests beyond the unit test binary; each area registers its own.
#   test/tools/tests.cmake    image builder and simulator command lines
#   test/reloc/tests.cmake    relocation: the firmware library's routine (qemu-user), the build's guard
#   test/runtime/tests.cmake  the image's own runtime against the C library (qemu-user)
#   test/fixtures/tests.cmake device trees compiled for the tests
#   test/system/tests.cmake   emulated boots under real firmware (label "system")
foreach(area tools reloc runtime fixtures system)
  include(${CMAKE_SOURCE_DIR}/test/${area}/tests.cmake OPTIONAL)
endforeach()
