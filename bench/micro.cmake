# Micro-benchmarks of the relay's own metrics: one instrumented request, and
# one exposition of about a hundred series.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
tolvaren_target(metrics_bench)
target_link_libraries(metrics_bench PRIVATE tolvaren_proxy_lib benchmark::benchmark_main)

# The largest header blocks a peer may send: a request head at the limit and a
# push with a million fields.
add_executable(header_bench ${CMAKE_CURRENT_LIST_DIR}/header_bench.cpp)
tolvaren_target(header_bench)
target_link_libraries(header_bench PRIVATE tolvaren_protocol benchmark::benchmark_main)
