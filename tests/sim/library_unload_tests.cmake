# Unloading the CPU-device libraries: each is loaded by path in a child
# process, never linked.
if(NOT TARGET volta_ops)
  return()
endif()

add_executable(sim_library_unload_test ${CMAKE_CURRENT_LIST_DIR}/library_unload_test.cc)
target_link_libraries(sim_library_unload_test PRIVATE volta_test_ffi sim_driver
  GTest::gtest_main ${CMAKE_DL_LIBS})
volta_library_paths(sim_library_unload_test)
gtest_discover_tests(sim_library_unload_test DISCOVERY_TIMEOUT 60)

# No symbol in them that would keep them loaded, read from the files.
volta_built_libraries(built)
add_test(NAME sim.library_symbols
  COMMAND ${VOLTA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/library_symbols_test.py ${built})
