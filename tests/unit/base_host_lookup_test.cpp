// Looking hosts up and writing an address with its port.
#include <gtest/gtest.h>
#include <netdb.h>

#include "base/host_lookup.h"

namespace liftpass::base {
namespace {

TEST(LookupHost, ReadsAddressesWrittenOutWithoutTheResolver) {
  struct Case {
    const char* name;
    const char* ip;
    bool v6;
  };
  // With the flag true only written addresses are accepted. The result is normalised: 0:0::0:1
  // comes back as ::1.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", false}, Case{"::1", "::1", true},
                        Case{"0:0::0:1", "::1", true}, Case{"10.0.0.255", "10.0.0.255", false}}) {
    std::vector<HostAddress> found;
    ASSERT_EQ(LookupHost(c.name, true, found), 0) << c.name;
    ASSERT_FALSE(found.empty()) << c.name;
    EXPECT_EQ(found.front().ip, c.ip) << c.name;
    EXPECT_EQ(found.front().v6, c.v6) << c.name;
  }
}

TEST(LookupHost, NumericOnlyRefusesNamesAndTheResolverAnswersThem) {
  // The entry put in beforehand shows that a failed lookup empties the list instead of leaving old
  // addresses.
  std::vector<HostAddress> found{{"stale", false, 0}};
  EXPECT_EQ(LookupHost("localhost", true, found), EAI_NONAME);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(LookupHost("localhost", false, found), 0);
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found.front().ip == "127.0.0.1" || found.front().ip == "::1") << found.front().ip;
  // The .invalid domain is reserved and has no addresses; the code can differ with the resolver's
  // state, so only failure is checked.
  EXPECT_NE(LookupHost("no-such-host.invalid", false, found), 0);
}

// Without brackets the port would run into the address's own colons. A zone such as %eth0 stays
// inside them.
TEST(JoinHostPort, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", false, 5432), "127.0.0.1:5432");
  EXPECT_EQ(JoinHostPort("::1", true, 7000), "[::1]:7000");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", true, 0), "[fe80::1%eth0]:0");
}

}  // namespace
}  // namespace liftpass::base
