add_test([=[AppErrorSmoke.CarriesUtf8Text]=]  /work/main/build/bin/core_tests [==[--gtest_filter=AppErrorSmoke.CarriesUtf8Text]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[AppErrorSmoke.CarriesUtf8Text]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] TIMEOUT 300)
set(  core_tests_TESTS AppErrorSmoke.CarriesUtf8Text)
