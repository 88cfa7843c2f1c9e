/*
 * Tests origin parsing and the stored per-origin policy. parseOrigin either refuses a string or
 * returns an Origin with one canonical text, lower-cased and without the default port. refusalFor
 * then decides whether that parsed origin may use the control at all. OriginPolicy keeps Allow and
 * Deny answers in the registry under a user scope and a machine scope; the machine entry wins
 * while it exists. Failed registry writes are reported as PolicyError.
 */
#include <gtest/gtest.h>

#include "bridge/origin.h"
#include "bridge/origin_policy.h"
#include "platform/registry/registry.h"
#include "support/test_home.h"

namespace bridge {
namespace {

TEST(BridgeOrigin, KeepsOneSpellingOfEachOriginAndRefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: not an origin
        bool allowed;           // may use the control
    };
    const Case cases[] = {
        {"https://bank.example", "https://bank.example", true},
        {"HTTPS://Bank.Example:443", "https://bank.example", true},
        {"https://bank.example:8443", "https://bank.example:8443", true},
        {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443", true},
        {"http://localhost:8000", "http://localhost:8000", true},
        {"http://127.0.0.1", "http://127.0.0.1", true},
        {"http://[::1]:3000", "http://[::1]:3000", true},
        {"http://bank.example", "http://bank.example", false},      // plain http from the network
        {"http://127.0.0.1.evil.example", "http://127.0.0.1.evil.example", false},  // only looks local
        {"http://127.1", "http://127.1", false},                    // not a dotted quad
        {"null", nullptr, false},                                   // an opaque origin
        {"file://", nullptr, false},                                // another scheme
        {"chrome-extension://abc", nullptr, false},
        {"https://bank.example/", nullptr, false},                  // a path
        {"https://user@bank.example", nullptr, false},              // user information
        {"https://bank.example:0", nullptr, false},                 // no such port
        {"https://bank.example:65536", nullptr, false},
        {"https://bank.example:", nullptr, false},
        {"https://", nullptr, false},
        {"https://bank\\example", nullptr, false},                  // a registry separator
        {"https://bank example", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto origin = parseOrigin(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(origin);
            continue;
        }
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->text(), c.canonical);
        // refusalFor yields a value only when the origin is refused, so its negation must equal
        // the allowed flag.
        EXPECT_EQ(!refusalFor(*origin), c.allowed);
    }
}

class OriginPolicyTest : public testing_support::HomeTest {
protected:
    // Dereferences without checking, so only texts that parse may be passed.
    Origin origin(const char* text) { return *parseOrigin(text); }
    // The policy reads and writes the registry belonging to the test's home.
    OriginPolicy policy{home.context().registry()};
};

// The true in the first Allow marks bank.example for compatibility mode, which is why
// compatOrigins lists it. The machine-scope Deny then outranks the user's Allow and also removes
// bank.example from compatOrigins. forget returns whether there was an entry to remove, so the
// second call is false, and the user's Allow shows through again.
TEST_F(OriginPolicyTest, RemembersTheUsersAnswersAndLetsTheAdministratorOverrule) {
    EXPECT_EQ(policy.decide(origin("https://bank.example")).access, Access::Ask);
    policy.set(origin("https://bank.example"), Access::Allow, true, Scope::User);
    policy.set(origin("https://shop.example"), Access::Deny, false, Scope::User);
    EXPECT_EQ(policy.decide(origin("HTTPS://BANK.example:443")).access, Access::Allow);
    EXPECT_EQ(policy.compatOrigins(), std::vector<std::string>{"https://bank.example"});

    policy.set(origin("https://bank.example"), Access::Deny, false, Scope::Machine);
    const OriginEntry decided = policy.decide(origin("https://bank.example"));
    EXPECT_EQ(decided.access, Access::Deny);
    EXPECT_EQ(decided.scope, Scope::Machine);
    EXPECT_TRUE(policy.compatOrigins().empty());
    // Three entries: the bank's user and machine answers are kept side by side, plus the shop's,
    // with the machine entry listed first.
    ASSERT_EQ(policy.list().size(), 3u);
    EXPECT_EQ(policy.list().front().scope, Scope::Machine);

    EXPECT_TRUE(policy.forget(origin("https://bank.example"), Scope::Machine));
    EXPECT_FALSE(policy.forget(origin("https://bank.example"), Scope::Machine));
    EXPECT_EQ(policy.decide(origin("https://bank.example")).access, Access::Allow);
    // Allowing again without compatibility mode takes it away.
    policy.set(origin("https://bank.example"), Access::Allow, false, Scope::User);
    EXPECT_TRUE(policy.compatOrigins().empty());
}

// With every write bit removed from the registry file, both set and forget throw PolicyError. The
// answer stored earlier stays readable, so a failed write leaves what decide returns unchanged.
TEST_F(OriginPolicyTest, SaysSoWhenTheRegistryCannotBeWritten) {
    policy.set(origin("https://bank.example"), Access::Allow, false, Scope::User);
    std::filesystem::permissions(home.context().registry().file(),
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_THROW(policy.set(origin("https://shop.example"), Access::Allow, false, Scope::Machine), PolicyError);
    EXPECT_THROW(policy.forget(origin("https://bank.example"), Scope::User), PolicyError);
    EXPECT_EQ(policy.decide(origin("https://bank.example")).access, Access::Allow);
}

}  // namespace
}  // namespace bridge
