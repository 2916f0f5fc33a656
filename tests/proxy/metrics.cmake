# The relay's own metrics: instrumentation and the sharded histogram.
tolvaren_test(proxy_metrics_test
  ${PROJECT_SOURCE_DIR}/tests/web/metrics_text_parser.cpp
  metrics_instrumentation_test.cpp
  metrics_sharded_histogram_test.cpp)
target_link_libraries(proxy_metrics_test PRIVATE tolvaren_proxy_lib)
