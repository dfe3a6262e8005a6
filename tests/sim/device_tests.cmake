# Tests of the device model: kernels written in the tests, run on the
# executor directly.
foreach(test executor_test device_math_test wmma_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    add_executable(sim_${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    target_link_libraries(sim_${test} PRIVATE sim_driver GTest::gtest_main)
    gtest_discover_tests(sim_${test} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrent)
  endif()
endforeach()
