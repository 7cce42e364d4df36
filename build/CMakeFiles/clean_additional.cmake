# Additional clean files
cmake_minimum_required(VERSION 3.16)

if("${CONFIG}" STREQUAL "" OR "${CONFIG}" STREQUAL "Debug")
  file(REMOVE_RECURSE
  "CMakeFiles/core_autogen.dir/AutogenUsed.txt"
  "CMakeFiles/core_autogen.dir/ParseCache.txt"
  "core_autogen"
  "resources/CMakeFiles/core_resources_1_autogen.dir/AutogenUsed.txt"
  "resources/CMakeFiles/core_resources_1_autogen.dir/ParseCache.txt"
  "resources/core_resources_1_autogen"
  "tests/CMakeFiles/core_tests_autogen.dir/AutogenUsed.txt"
  "tests/CMakeFiles/core_tests_autogen.dir/ParseCache.txt"
  "tests/core_tests_autogen"
  )
endif()
