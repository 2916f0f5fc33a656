#include "client/relay_reply.h"

namespace tolvaren::client {

StringRequest RelayRequest(const RelayUrl& relay, std::string_view endpoint,
                           std::string body) {
  StringRequest request(http::verb::post, relay.Target(endpoint), 11);
  request.set(http::field::host, relay.host_field);
  request.set(http::field::user_agent, "tolvaren-client");
  request.keep_alive(false);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

std::optional<platform::Error> ReplyError(const StringResponse& reply) {
  if (reply.result_int() == 200) return std::nullopt;
  std::string_view text = reply.body();
  text = text.substr(0, std::min(text.find('\n'), std::size_t{512}));
  std::string message = "relay answered " + std::to_string(reply.result_int());
  if (!text.empty()) message.append(": ").append(text);
  return platform::Error{std::move(message)};
}

}  // namespace tolvaren::client
