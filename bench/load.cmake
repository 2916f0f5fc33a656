# Whole-system load tools driven by bench/run, bench/idle-polls,
# bench/fairness, bench/tls-idle and bench/password-flood: a synthetic relay
# client that answers scrapes with a canned page, a generator of many
# concurrent idle polls, the /clients prober beside large uploads, the holder
# of idle TLS-port connections, and a flood of wrong passwords beside a new
# one; the splice-against-copy micro-bench of two loopback connections, and a
# probe of the time to a reply's first byte.
# All land in <build>/bench/. Included from
# bench/CMakeLists.txt, or by bench/lib/load_only.cmake when tests are off.
if(TARGET tolvaren-bench-client)
  return()
endif()
foreach(tool tolvaren-bench-client tolvaren-bench-polls tolvaren-bench-fairness tolvaren-bench-tls-idle
            tolvaren-bench-password-flood)
  add_executable(${tool})
  tolvaren_target(${tool})
  target_link_libraries(${tool} PRIVATE tolvaren_asio)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endforeach()
target_sources(tolvaren-bench-client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bench_client.cpp ${CMAKE_CURRENT_LIST_DIR}/load_net.cpp)
target_sources(tolvaren-bench-polls PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/idle_polls.cpp ${CMAKE_CURRENT_LIST_DIR}/load_net.cpp)
# It decodes the gzipped /clients to check it against the plain one.
target_link_libraries(tolvaren-bench-polls PRIVATE ZLIB::ZLIB)
target_sources(tolvaren-bench-fairness PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fairness.cpp ${CMAKE_CURRENT_LIST_DIR}/load_net.cpp)
target_sources(tolvaren-bench-tls-idle PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tls_idle.cpp ${CMAKE_CURRENT_LIST_DIR}/load_net.cpp)
target_link_libraries(tolvaren-bench-tls-idle PRIVATE OpenSSL::SSL OpenSSL::Crypto)
# A wrong-password flood against a new password's wait (bench/password-flood).
target_sources(tolvaren-bench-password-flood PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/password_flood.cpp ${CMAKE_CURRENT_LIST_DIR}/load_net.cpp)
target_link_libraries(tolvaren-bench-password-flood PRIVATE crypt)
# Copy through a user buffer against splice(2), loopback socket to socket
# (bench/splice_bench.cpp prints both).
add_executable(tolvaren-bench-splice ${CMAKE_CURRENT_LIST_DIR}/splice_bench.cpp)
tolvaren_target(tolvaren-bench-splice)
set_target_properties(tolvaren-bench-splice PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
# Time to a reply's first byte through a proxy, scrapes one at a time
# (bench/run's time-to-first-byte lines).
add_executable(tolvaren-bench-ttfb ${CMAKE_CURRENT_LIST_DIR}/ttfb_probe.cpp)
tolvaren_target(tolvaren-bench-ttfb)
set_target_properties(tolvaren-bench-ttfb PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
# OpenSSL's bytes per idle TLS connection (bench/tls-idle runs it too).
include(${CMAKE_CURRENT_LIST_DIR}/tls.cmake)
