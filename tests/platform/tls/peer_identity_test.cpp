/*
 * Checks how an identity is drawn from a certificate and how it is matched against a host name.
 * One test feeds hand-made name lists to IdentityMayServe. The other issues certificates from a
 * throwaway CA and reads them with IdentityOf, passing two of the results on to IdentityMayServe.
 * Together they pin that matching looks at dns_names, and that the common name gets in there only
 * when the certificate has no DNS name.
 */
#include "platform/tls/peer_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_certs.h"

namespace tolvaren::platform::tls {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PeerIdentityTest, NameMatching) {
  const struct {
    std::vector<std::string> names;
    std::string fqdn;
    bool may_serve;
  } cases[] = {
      {{"a.example.org"}, "a.example.org", true},
      {{"a.example.org"}, "A.Example.ORG", true},
      {{"A.EXAMPLE.org"}, "a.example.org", true},
      {{"a.example.org"}, "b.example.org", false},
      {{"a.example.org"}, "a.example.org.", false},
      {{"a.example.org"}, "a.example.org:9100", false},
      {{"a.example.org"}, "", false},
      {{"b.example.org", "a.example.org"}, "a.example.org", true},
      // One whole leftmost label, no more, no less.
      {{"*.example.org"}, "a.example.org", true},
      {{"*.example.org"}, "NODE-1.EXAMPLE.ORG", true},
      {{"*.example.org"}, "example.org", false},
      {{"*.example.org"}, ".example.org", false},
      {{"*.example.org"}, "a.b.example.org", false},
      {{"*.example.org"}, "a.example.net", false},
      {{"*.example.org"}, "*.example.org", false},
      {{"a.*.example.org"}, "a.b.example.org", false},
      {{"a*.example.org"}, "ab.example.org", false},
      {{"*a.example.org"}, "ba.example.org", false},
      {{"*"}, "a", false},
      {{"*.org"}, "example.org", false},
      {{"*."}, "a.", false},
      {{}, "a.example.org", false},
      {{""}, "", false},
  };
  for (const auto& c : cases) {
    // The subject is the same in each case, so the outcome can depend only on the name list and
    // fqdn.
    PeerIdentity id{"CN=x", c.names};
    EXPECT_EQ(IdentityMayServe(id, c.fqdn), c.may_serve)
        << "names[0]=" << (c.names.empty() ? "-" : c.names[0])
        << " fqdn=" << c.fqdn;
  }
}

TEST(PeerIdentityTest, NamesFromCertificates) {
  testing::TestCa ca("Test CA");
  // DNS names win; the common name then counts for nothing.
  auto both = IdentityOf(
      ca.Issue("cn.example.org",
               {"DNS:a.example.org", "IP:127.0.0.1", "DNS:*.b.example.org"})
          .cert.get());
  // The certificate holds CN before O, so the subject text lists the parts in reverse order.
  EXPECT_EQ(both.subject, "O=Tolvaren Test,CN=cn.example.org");
  EXPECT_THAT(both.dns_names, ElementsAre("a.example.org", "*.b.example.org"));
  EXPECT_FALSE(IdentityMayServe(both, "cn.example.org"));

  auto cn_only = IdentityOf(ca.Issue("cn.example.org", {}).cert.get());
  EXPECT_THAT(cn_only.dns_names, ElementsAre("cn.example.org"));

  // An IP address alone leaves the common name in charge.
  auto ip_only =
      IdentityOf(ca.Issue("cn.example.org", {"IP:127.0.0.1"}).cert.get());
  EXPECT_THAT(ip_only.dns_names, ElementsAre("cn.example.org"));

  // An email entry does not stand in for a missing name, so the list stays empty. An empty list
  // matches nothing, not even an empty fqdn.
  auto none = IdentityOf(ca.Issue("", {"email:ops@example.org"}).cert.get());
  EXPECT_EQ(none.subject, "O=Tolvaren Test");
  EXPECT_THAT(none.dns_names, IsEmpty());
  EXPECT_FALSE(IdentityMayServe(none, ""));
}

}  // namespace
}  // namespace tolvaren::platform::tls
