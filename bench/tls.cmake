# Memory of an idle TLS connection, Asio's ssl::stream against a bare SSL.
add_executable(tolvaren-bench-tls-memory ${CMAKE_CURRENT_LIST_DIR}/tls_memory.cpp)
tolvaren_target(tolvaren-bench-tls-memory)
target_link_libraries(tolvaren-bench-tls-memory PRIVATE tolvaren_tls)
set_target_properties(tolvaren-bench-tls-memory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
