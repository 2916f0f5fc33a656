# The relay's own metrics: text format, exposition, process metrics, instrumentation.
tolvaren_test(proxy_metrics_test
  metrics_text_parser.cpp
  metrics_text_format_test.cpp
  metrics_exposition_test.cpp
  metrics_process_test.cpp
  metrics_instrumentation_test.cpp
  metrics_sharded_histogram_test.cpp)
target_link_libraries(proxy_metrics_test PRIVATE tolvaren_proxy_lib)
