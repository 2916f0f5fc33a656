# OpenSSL's bytes for an idle TLS connection: by protocol version, key
# exchange group and client chain, and in Asio's ssl::stream.
add_executable(tolvaren-bench-tls-memory ${CMAKE_CURRENT_LIST_DIR}/tls_memory.cpp)
tolvaren_target(tolvaren-bench-tls-memory)
target_link_libraries(tolvaren-bench-tls-memory PRIVATE tolvaren_tls)
set_target_properties(tolvaren-bench-tls-memory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
