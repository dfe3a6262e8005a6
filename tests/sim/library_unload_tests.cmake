# Unloading the CPU-device libraries: each is loaded by path in a child
# process, never linked.
if(NOT TARGET volta_ops)
  return()
endif()

add_executable(sim_library_unload_test ${CMAKE_CURRENT_LIST_DIR}/library_unload_test.cc)
target_link_libraries(sim_library_unload_test PRIVATE volta_test_ffi sim_driver
  GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS})
foreach(lib volta_ops volta_gdp_wmma volta_wmma)
  if(TARGET ${lib})
    string(TOUPPER ${lib} upper)
    target_compile_definitions(sim_library_unload_test PRIVATE
      ${upper}_PATH="$<TARGET_FILE:${lib}>")
    add_dependencies(sim_library_unload_test ${lib})
  endif()
endforeach()
gtest_discover_tests(sim_library_unload_test DISCOVERY_TIMEOUT 60)
