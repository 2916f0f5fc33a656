# Micro-benchmarks of the relay's own metrics: one instrumented request, and
# one exposition of about a hundred series.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
tolvaren_target(metrics_bench)
target_link_libraries(metrics_bench PRIVATE tolvaren_proxy_lib benchmark::benchmark_main)
