/*
 * Compares the output of WriteProxyRequest byte for byte. One test writes a full scrape; the
 * parameterized one starts from a small GET, lets each Variant change it and compares the whole
 * text. The expected texts fix the layout: request line with the absolute URL, Host, User-Agent,
 * Content-Length where one is due, the other fields in name order, an empty line, the body.
 */
#include "protocol/poll_reply_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace tolvaren::protocol {
namespace {

// A scrape as Prometheus sends it through the relay, with the scrape ID added.
http::Request PrometheusScrape() {
  http::Request r;
  r.method = "GET";
  r.url.scheme = "http";
  r.url.host = "node1.example.org:9100";
  r.url.path = "/metrics";
  // The escaped form is the one written to the request line; the variants below set no plain path
  // at all and still get theirs written.
  r.url.escaped_path = "/metrics";
  r.url.raw_query = "module=if_mib&target=a%20b";
  r.host = "node1.example.org:9100";
  r.headers.Add("Accept",
                "application/openmetrics-text;version=1.0.0,text/"
                "plain;version=0.0.4;q=0.5,*/*;q=0.1");
  r.headers.Add("Accept-Encoding", "gzip");
  r.headers.Add("User-Agent", "Prometheus/2.45.0");
  r.headers.Add("X-Prometheus-Scrape-Timeout-Seconds", "10");
  // One name with two values must give two lines in the order added. Sorted by value, 0b9d would
  // come before 5f0c.
  r.headers.Add("Id", "5f0ca7f4-7e5e-4b0b-8a3c-4d0f6a1b2c3d");
  r.headers.Add("Id", "0b9d6c1e-2f3a-4b5c-9d8e-7f6a5b4c3d2e");
  return r;
}

TEST(WriteProxyRequest, PrometheusScrapeByteForByte) {
  // Text already in the string must survive: the writer appends and does not clear.
  std::string out = "kept:";
  WriteProxyRequest(PrometheusScrape(), out);
  EXPECT_EQ(
      out,
      "kept:"
      "GET http://node1.example.org:9100/metrics?module=if_mib&target=a%20b "
      "HTTP/1.1\r\n"
      "Host: node1.example.org:9100\r\n"
      "User-Agent: Prometheus/2.45.0\r\n"
      "Accept: "
      "application/openmetrics-text;version=1.0.0,text/"
      "plain;version=0.0.4;q=0.5,*/"
      "*;q=0.1\r\n"
      "Accept-Encoding: gzip\r\n"
      "Id: 5f0ca7f4-7e5e-4b0b-8a3c-4d0f6a1b2c3d\r\n"
      "Id: 0b9d6c1e-2f3a-4b5c-9d8e-7f6a5b4c3d2e\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n"
      "\r\n");
}

struct Variant {
  const char* name;
  std::function<void(http::Request&)> change;
  std::string expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in Variant's namespace; without
// it a failure would print the struct as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class WriteProxyRequestVariants : public testing::TestWithParam<Variant> {};

TEST_P(WriteProxyRequestVariants, WritesExactBytes) {
  http::Request r;
  r.method = "GET";
  r.url.scheme = "http";
  r.url.host = "h:80";
  r.url.escaped_path = "/m";
  r.host = "h:80";
  r.headers.Add("User-Agent", "ua");
  GetParam().change(r);
  std::string out;
  WriteProxyRequest(r, out);
  EXPECT_EQ(out, GetParam().expected);
}

// Some results depend on more than a value being empty. A User-Agent set to "" writes no line,
// while a missing one writes the default. An empty PUT says Content-Length: 0, while an empty
// DELETE says nothing and a GET with a body gets its length.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteProxyRequestVariants,
    testing::Values(
        Variant{"CrLfInValuesBecomeSpacesAndEdgesAreTrimmed",
                [](http::Request& r) {
                  // Each CR and each LF becomes one space, so a CR LF pair leaves two: after
                  // trimming, the value reads "one  two three four".
                  r.headers.Add("X-A", " \t one\r\ntwo\rthree\nfour \r\n");
                  r.headers.Add("X-A", "\r\n");
                  r.headers.Add("X-B", "a\nb");  // one kind alone
                  r.headers.Set("User-Agent", "\tagent\r\nx ");
                },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: agent "
                " x\r\n"
                "X-A: one  two three four\r\nX-A: \r\nX-B: a b\r\n\r\n"},
        Variant{"EmptyUserAgentWritesNoLine",
                [](http::Request& r) { r.headers.Set("User-Agent", ""); },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\n\r\n"},
        Variant{"MissingUserAgentWritesTheDefault",
                [](http::Request& r) { r.headers.Del("User-Agent"); },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\n"
                "User-Agent: Tolvaren-http-client/1.1\r\n\r\n"},
        Variant{
            "Ipv6ZoneIsRemoved",
            [](http::Request& r) {
              // Everything from '%' up to ']' is cut, both in the URL and in the Host line, which
              // gives [fe80::1]:9100.
              r.host = "[fe80::1%25eth0]:9100";
              r.url.host = r.host;
            },
            "GET http://[fe80::1]:9100/m HTTP/1.1\r\nHost: [fe80::1]:9100\r\n"
            "User-Agent: ua\r\n\r\n"},
        Variant{"Ipv6WithoutZoneIsKept",
                [](http::Request& r) {
                  r.host = "[::1]:80";
                  r.url.host = r.host;
                },
                "GET http://[::1]:80/m HTTP/1.1\r\nHost: "
                "[::1]:80\r\nUser-Agent: ua\r\n\r\n"},
        Variant{
            "PostBodyGetsItsLengthAndPushedFramingFieldsAreDropped",
            [](http::Request& r) {
              r.method = "POST";
              r.body = "a=1&b";
              r.body_chunked = true;
              // The length is counted from the body, 5 bytes. Had 999 been passed on, the receiver
              // would wait for 994 bytes that never come.
              r.headers.Add("Content-Length", "999");
              r.headers.Add("Transfer-Encoding", "chunked");
              r.headers.Add("Trailer", "Expires");
              // The Host line comes from r.host; a second one would make the request ambiguous.
              r.headers.Add("Host", "other");
              r.headers.Add("Content-Type",
                            "application/x-www-form-urlencoded");
            },
            "POST http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: ua\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b"},
        Variant{"EmptyPutStillSaysZeroLength",
                [](http::Request& r) { r.method = "PUT"; },
                "PUT http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: ua\r\n"
                "Content-Length: 0\r\n\r\n"},
        Variant{"EmptyDeleteHasNoLength",
                [](http::Request& r) { r.method = "DELETE"; },
                "DELETE http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: "
                "ua\r\n\r\n"},
        Variant{"GetWithBodyHasLength",
                [](http::Request& r) { r.body = "xyz"; },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: ua\r\n"
                "Content-Length: 3\r\n\r\nxyz"},
        Variant{"EmptyPathIsSlashAndBareQuestionMarkIsKept",
                [](http::Request& r) {
                  r.url.escaped_path.clear();
                  // Keeps the '?' although raw_query is empty; the emptied path is written as '/'.
                  r.url.force_query = true;
                },
                "GET http://h:80/? HTTP/1.1\r\nHost: h:80\r\nUser-Agent: "
                "ua\r\n\r\n"},
        Variant{
            "HostFallsBackToTheUrl",
            [](http::Request& r) {
              r.host.clear();
              r.url.host = "u:1";
            },
            "GET http://u:1/m HTTP/1.1\r\nHost: u:1\r\nUser-Agent: ua\r\n\r\n"},
        Variant{"EmptyMethodIsGet", [](http::Request& r) { r.method.clear(); },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: "
                "ua\r\n\r\n"},
        Variant{"NamesThatAreNoTokensAreNotWritten",
                [](http::Request& r) {
                  r.headers.Add("Bad Name", "x");
                  // Written out, this would read as a field named Bad with the value "Name: x".
                  r.headers.Add("Bad:Name", "x");
                },
                "GET http://h:80/m HTTP/1.1\r\nHost: h:80\r\nUser-Agent: "
                "ua\r\n\r\n"}),
    [](const testing::TestParamInfo<Variant>& info) {
      // gtest accepts only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tolvaren::protocol
