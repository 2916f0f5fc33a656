tolvaren_test(auth_test
  ${CMAKE_CURRENT_SOURCE_DIR}/basic_credentials_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/password_checker_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/auth_replies_test.cpp)
target_link_libraries(auth_test PRIVATE tolvaren_proxy_auth crypt)
tolvaren_test(password_pool_test ${CMAKE_CURRENT_SOURCE_DIR}/password_pool_test.cpp)
target_link_libraries(password_pool_test PRIVATE tolvaren_proxy_lib)
