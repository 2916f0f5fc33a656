# The relay under peers that misbehave, and during its orderly stop.
tolvaren_test(relay_limits_test
  ${CMAKE_CURRENT_SOURCE_DIR}/unread_replies_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fair_loops_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stop_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tls_port_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/tls/test_certs.cpp)
target_include_directories(relay_limits_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/tls)
target_link_libraries(relay_limits_test PRIVATE tolvaren_proxy_lib)

# Pages streamed through the relay; its own binary, since it measures the
# process's memory.
tolvaren_test(streamed_push_test ${CMAKE_CURRENT_SOURCE_DIR}/streamed_push_test.cpp)
target_link_libraries(streamed_push_test PRIVATE tolvaren_proxy_lib)
