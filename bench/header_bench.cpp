// How long the largest header blocks a peer may send take to read: a request
// head at the 1 MiB limit (about 60,000 fields) and a push with a million
// header lines, both in descending name order (the worst for a sorted set).
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <string>

#include "platform/http/request_parser.h"
#include "protocol/push_reader.h"

namespace {

using namespace tolvaren::platform;

std::string Fields(int n) {
  std::string out;
  for (int i = n; i > 0; --i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

void BM_RequestHeadAtTheLimit(benchmark::State& state) {
  const std::string head =
      "GET /clients HTTP/1.1\r\nHost: relay\r\n" + Fields(60'000) + "\r\n";
  for (auto _ : state) {
    http::Request req;
    http::RequestParser parser(req, nullptr);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_done()) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(req.headers.size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(head.size()));
}
BENCHMARK(BM_RequestHeadAtTheLimit)->Unit(benchmark::kMillisecond);

void BM_PushWithAMillionFields(benchmark::State& state) {
  const std::string message =
      "HTTP/1.1 200 OK\r\n" + Fields(1'000'000) + "Content-Length: 0\r\n\r\n";
  for (auto _ : state) {
    auto r = tolvaren::protocol::ReadResponse(std::string_view(message));
    if (!r) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r->headers.size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_PushWithAMillionFields)->Unit(benchmark::kMillisecond);

}  // namespace
