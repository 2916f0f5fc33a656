# The relay's command line, in process and through the real binary.
tolvaren_test(proxy_command_line_test options_test.cpp main_test.cpp)
target_link_libraries(proxy_command_line_test PRIVATE tolvaren_proxy_lib)
