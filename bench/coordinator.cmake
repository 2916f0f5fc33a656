# One full hand-over through the Coordinator (scrape, poll, push), and the
# memory of a waiting poll.
add_executable(coordinator_bench ${CMAKE_CURRENT_SOURCE_DIR}/coordinator_bench.cpp)
tolvaren_target(coordinator_bench)
target_link_libraries(coordinator_bench PRIVATE tolvaren_proxy_lib tolvaren_memory
  benchmark::benchmark_main)
