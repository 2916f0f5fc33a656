tolvaren_test(coordinator_test ${CMAKE_CURRENT_SOURCE_DIR}/coordinator_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/client_registry_test.cpp)
target_link_libraries(coordinator_test PRIVATE tolvaren_proxy_lib)
