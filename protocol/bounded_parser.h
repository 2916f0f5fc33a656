#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request_parser.h"
#include "platform/text/ascii.h"
#include "protocol/fields.h"

namespace tolvaren::protocol {

/// The most bytes of a message head (start line and fields) that the client
/// reads from the relay or a target: the bound the relay puts on a request
/// head, so a request that the relay took fits in the poll reply that
/// carries it.
inline constexpr std::uint32_t kMaxHeadBytes =
    static_cast<std::uint32_t>(platform::http::kMaxHeaderBytes);
/// The most bytes of one field's name or value: what the HTTP library's field
/// storage can hold. A longer field is never stored: the message is refused
/// by name, never thrown at.
inline constexpr std::size_t kMaxFieldBytes = 65533;

/// An HTTP parser with the client's head limit whose over-long fields are
/// skipped and named instead of ending the process (the library throws on
/// them). A request parser also notes its first `Id` as it goes, so that a
/// request that fails to parse later can still be answered. One thread.
template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  BoundedParser() { this->header_limit(kMaxHeadBytes); }

  /// The name of the first field that was too long (cut to 64 bytes), or
  /// empty.
  const std::string& oversized() const { return oversized_; }
  /// The first `Id` value seen, or empty.
  const std::string& id() const { return id_; }

 private:
  using string_view = boost::beast::string_view;

  void on_field_impl(boost::beast::http::field name, string_view name_string,
                     string_view value, boost::system::error_code&) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      if (oversized_.empty()) oversized_.assign(name_string.substr(0, 64));
      return;
    }
    if (id_.empty() &&
        platform::text::EqualsIgnoreCase(name_string, kScrapeIdField)) {
      id_.assign(value.data(), value.size());
      while (!id_.empty() && (id_.back() == ' ' || id_.back() == '\t'))
        id_.pop_back();
    }
    this->get().insert(name, name_string, value);
  }

  std::string oversized_;
  std::string id_;
};

}  // namespace tolvaren::protocol
