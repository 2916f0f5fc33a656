# The relay's command line, in process and through the real binary.
tolvaren_test(proxy_command_line_test options_test.cpp main_test.cpp)
target_link_libraries(proxy_command_line_test PRIVATE tolvaren_proxy_lib)
# GCC 12 warns falsely inside <regex>'s own state machine (std::function in
# _State), which these tests match log lines with.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/main_test.cpp PROPERTIES
  COMPILE_OPTIONS -Wno-maybe-uninitialized)
