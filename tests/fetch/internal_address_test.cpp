#include "fetch/internal_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

namespace depot {
namespace {

std::optional<std::string> KindOf(const std::string& literal) {
  std::optional<IpAddress> address = ParseIpAddress(literal);
  EXPECT_TRUE(address.has_value()) << literal;
  if (!address) return "unparsed";
  std::optional<std::string_view> kind = InternalAddressKind(*address);
  return kind ? std::optional<std::string>(std::string(*kind)) : std::nullopt;
}

TEST(InternalAddressKind, EveryInternalRangeOfBothFamilies) {
  struct Case {
    const char* literal;
    const char* kind;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},         {"127.255.255.254", "loopback"},  {"::1", "loopback"},
      {"10.0.0.1", "private"},           {"10.255.255.255", "private"},    {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},     {"192.168.1.1", "private"},       {"100.64.0.1", "shared"},
      {"100.127.255.255", "shared"},     {"169.254.169.254", "link-local"}, {"169.254.0.1", "link-local"},
      {"fe80::1", "link-local"},         {"febf::1", "link-local"},        {"fc00::1", "unique-local"},
      {"fd12:3456::1", "unique-local"},  {"fec0::1", "site-local"},        {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},  {"ff02::1", "multicast"},         {"ff0e::1", "multicast"},
      {"0.0.0.0", "unspecified"},        {"0.1.2.3", "unspecified"},       {"::", "unspecified"},
      {"255.255.255.255", "broadcast"},  {"240.0.0.1", "reserved"},
      // IPv4 inside IPv6: mapped, compatible and NAT64 forms count as their IPv4 address.
      {"::ffff:127.0.0.1", "loopback"},  {"::ffff:10.1.2.3", "private"},   {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:100.64.0.1", "shared"},   {"::ffff:224.0.0.1", "multicast"}, {"::ffff:0.0.0.0", "unspecified"},
      {"::ffff:255.255.255.255", "broadcast"}, {"::ffff:7f00:1", "loopback"}, {"::10.0.0.1", "private"},
      {"::127.0.0.1", "loopback"},       {"64:ff9b::10.0.0.1", "private"}, {"64:ff9b::a9fe:a9fe", "link-local"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.literal), std::optional<std::string>(c.kind)) << c.literal;
}

TEST(InternalAddressKind, PublicAddressesAndTheEdgesOfEachRangePass) {
  for (const char* literal :
       {"8.8.8.8", "1.1.1.1", "9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
        "192.169.0.0", "100.63.255.255", "100.128.0.0", "169.253.255.255", "169.255.0.0", "126.255.255.255",
        "128.0.0.0", "223.255.255.255", "192.0.2.1", "2001:db8::1", "2606:4700::1111", "fbff::1", "fe00::1",
        "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:a00:1::"}) {
    EXPECT_EQ(KindOf(literal), std::nullopt) << literal;
  }
}

TEST(InternalAddressKind, SocketAddressesOfBothFamiliesReadAlike) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "169.254.169.254", &v4.sin_addr), 1);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.169.254", &v6.sin6_addr), 1);
  std::optional<IpAddress> from_v4 = IpAddressOf(reinterpret_cast<sockaddr*>(&v4));
  std::optional<IpAddress> from_v6 = IpAddressOf(reinterpret_cast<sockaddr*>(&v6));
  ASSERT_TRUE(from_v4 && from_v6);
  EXPECT_EQ(*from_v4, *from_v6);
  EXPECT_EQ(DestinationRefusal(*from_v6, *InternalAddressKind(*from_v6)),
            "destination not allowed: 169.254.169.254 is an internal address (link-local)");
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddressOf(&unix_family).has_value());
}

}  // namespace
}  // namespace depot
