# The relay over TLS with client certificates and Basic credentials.
tolvaren_test(trust_test
  ${CMAKE_CURRENT_SOURCE_DIR}/trust_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/tls/test_certs.cpp)
target_include_directories(trust_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/platform/tls)
target_link_libraries(trust_test PRIVATE tolvaren_proxy_lib crypt)
