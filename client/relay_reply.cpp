/*
 * Writes the head of a POST to the relay and turns its reply into nothing or an error; the caller
 * sends the body after the head.
 */
#include "client/relay_reply.h"

namespace tolvaren::client {

std::string RelayRequestHead(const RelayUrl& relay, std::string_view endpoint,
                             std::optional<std::size_t> body_size) {
  std::string head = "POST ";
  head.append(relay.Target(endpoint))
      .append(" HTTP/1.1\r\nHost: ")
      .append(relay.host_field)
      .append("\r\nUser-Agent: tolvaren-client\r\n");
  if (!relay.authorization.empty())
    head.append("Authorization: ").append(relay.authorization).append("\r\n");
  // A size of 0 still counts as known and gives "Content-Length: 0"; without a size, the caller
  // must frame the chunks itself.
  if (body_size) {
    head.append("Content-Length: ")
        .append(std::to_string(*body_size))
        .append("\r\n\r\n");
  } else {
    head.append("Transfer-Encoding: chunked\r\n\r\n");
  }
  return head;
}

std::optional<platform::Error> ReplyError(const StringResponse& reply) {
  if (reply.result_int() == 200) return std::nullopt;
  std::string_view text = reply.body();
  // Without a line feed, find gives npos, so the minimum becomes 512 and bounds what reaches the
  // error text.
  text = text.substr(0, std::min(text.find('\n'), std::size_t{512}));
  std::string message = "relay answered " + std::to_string(reply.result_int());
  if (!text.empty()) message.append(": ").append(text);
  return platform::Error{std::move(message)};
}

}  // namespace tolvaren::client
