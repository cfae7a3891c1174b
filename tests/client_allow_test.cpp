/*
 * Tests the client allow list. parse_prefix_list must refuse malformed comma-separated prefix
 * lists. prefix_matches, OR-ed over every parsed prefix, must decide which IPv6 addresses a list
 * admits. address_of turns case text into an in6_addr and records a failure when the text is not
 * IPv6.
 */
#include "core/server/client_allow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

in6_addr address_of(const std::string& text) {
    in6_addr address{};
    // EXPECT rather than ASSERT is used, so a bad text marks the test failed but still returns the
    // zero-initialized address.
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &address), 1) << text;
    return address;
}

TEST(AllowList, MalformedListsAreRefused) {
    // The refused lists cover empty items, lengths past 128 for IPv6 or 32 for IPv4, and a sign,
    // space, trailing text or leading zeros in the length. They also cover spaces around an entry,
    // malformed addresses, a doubled length and a zone suffix.
    for (const char* text : {"",
                             ",",
                             "2001:db8::/32,",
                             ",::1",
                             "2001:db8::/129",
                             "10.0.0.0/33",
                             "abc/8",
                             "abc",
                             "2001:db8::/",
                             "2001:db8::/-1",
                             "2001:db8::/+8",
                             "2001:db8::/ 8",
                             "2001:db8::/8x",
                             "2001:db8::/0008",
                             "10.0.0.0/8 ",
                             " 10.0.0.0/8",
                             "10.0.0/8",
                             "10.0.0.256",
                             "2001:db8::1::2",
                             "::1/64/64",
                             "2001:db8::%eth0",
                             "::1,,::2"}) {
        EXPECT_FALSE(parse_prefix_list(text)) << '"' << text << '"';
    }
}

// Which addresses a list lets in: IPv4 prefixes match the IPv4-mapped addresses a server
// on the IPv6 unspecified address sees, and host bits in a prefix are ignored.
TEST(AllowList, MatchesAddressesInItsPrefixes) {
    // Lengths off a byte boundary are checked both ways, with a /7 and a /9 around the same first
    // byte. An IPv4-style /0 admits only mapped addresses, while the IPv6 /0 admits every address.
    const struct {
        const char* list;
        const char* address;
        bool allowed;
    } cases[] = {
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/32", "::ffff:32.1.13.184", false},
        {"192.0.2.0/24", "::ffff:192.0.2.200", true},
        {"192.0.2.0/24", "::ffff:192.0.3.1", false},
        {"192.0.2.0/24", "::c000:201", false},  // not the mapped form
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "::ffff:192.0.2.8", false},
        {"192.0.2.7/24", "::ffff:192.0.2.99", true},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"fd00::/7", "fdff::1", true},
        {"fd00::/7", "fe00::1", false},
        {"fd00::/9", "fd7f::1", true},
        {"fd00::/9", "fd80::1", false},
        {"0.0.0.0/0", "::ffff:203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "::ffff:203.0.113.9", true},
        {"2001:db8::/128", "2001:db8::", true},
        {"2001:db8::/32,192.0.2.0/24,::1", "::1", true},
        {"2001:db8::/32,192.0.2.0/24,::1", "::ffff:192.0.2.1", true},
        {"2001:db8::/32,192.0.2.0/24,::1", "fe80::1", false},
    };
    for (const auto& c : cases) {
        const auto prefixes = parse_prefix_list(c.list);
        // ASSERT stops on a list that failed to parse, because the loop below dereferences it.
        ASSERT_TRUE(prefixes) << c.list;
        const in6_addr address = address_of(c.address);
        bool allowed = false;
        for (const AddressPrefix& prefix : *prefixes) {
            // The result is OR-ed over all prefixes, so a list admits an address when any one
            // entry matches.
            allowed = allowed || prefix_matches(prefix, address);
        }
        EXPECT_EQ(allowed, c.allowed) << c.list << " and " << c.address;
    }
}

}  // namespace
