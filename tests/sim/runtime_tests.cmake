# Tests of the driver and runtime stand-ins.

# A runtime instance inside the test itself.
add_executable(sim_runtime_test ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cc)
target_link_libraries(sim_runtime_test PRIVATE sim_runtime sim_driver GTest::gtest_main)
gtest_discover_tests(sim_runtime_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrent)

# Two libraries, each with its own runtime instance, as two plug-ins have.
foreach(instance a b)
  add_library(sim_runtime_instance_${instance} SHARED
    ${CMAKE_CURRENT_LIST_DIR}/runtime_instance_lib.cc)
  target_compile_definitions(sim_runtime_instance_${instance} PRIVATE
    INSTANCE_ARCH=$<IF:$<STREQUAL:${instance},a>,70,75>)
  target_compile_options(sim_runtime_instance_${instance} PRIVATE
    -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(sim_runtime_instance_${instance} PRIVATE sim_runtime sim_driver)
  target_link_options(sim_runtime_instance_${instance} PRIVATE
    -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endforeach()

foreach(test runtime_instances_test runtime_no_driver_test)
  add_executable(sim_${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  target_link_libraries(sim_${test} PRIVATE sim_driver GTest::gtest_main ${CMAKE_DL_LIBS})
  add_dependencies(sim_${test} sim_runtime_instance_a sim_runtime_instance_b)
  target_compile_definitions(sim_${test} PRIVATE
    INSTANCE_A="$<TARGET_FILE:sim_runtime_instance_a>"
    INSTANCE_B="$<TARGET_FILE:sim_runtime_instance_b>")
  gtest_discover_tests(sim_${test} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrent)
endforeach()
