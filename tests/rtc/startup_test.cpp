#include "rtc/startup.h"

#include "rtc/resolver.h"
#include "rtc/webpki.h"

#include <gtest/gtest.h>

namespace {

// "localhost" needs the process resolver, so it tells whether the layer is up.
bool ResolverUp()
{
    addrinfo* list = nullptr;
    const int result = KytGetAddrInfo("localhost", nullptr, nullptr, &list, 20000, nullptr);
    KytFreeAddrInfo(list);
    return result == 1;
}

TEST(KytSocketStartup, CountedStartupAndCleanup)
{
    ASSERT_FALSE(ResolverUp());
    EXPECT_TRUE(KytSocket_Startup());
    EXPECT_TRUE(KytSocket_Startup());
    EXPECT_TRUE(ResolverUp());
    EXPECT_EQ(KytSocket_Cleanup(), 1);
    EXPECT_TRUE(ResolverUp());
    EXPECT_EQ(KytSocket_Cleanup(), 0); // the clean-up result
    EXPECT_FALSE(ResolverUp());
    EXPECT_EQ(KytSocket_Cleanup(), 0); // nothing left to clean up
    EXPECT_TRUE(KytSocket_Startup());
    EXPECT_TRUE(ResolverUp());
    EXPECT_EQ(KytSocket_Cleanup(), 0);
}

TEST(KytSocketStartup, DirectPair)
{
    EXPECT_EQ(KytTransport_WSAStartup(), 0);
    EXPECT_TRUE(ResolverUp());
    EXPECT_EQ(KytTransport_WSACleanup(), 0);
    EXPECT_FALSE(ResolverUp());
}

TEST(KytSocketStartup, HoldsTheWebTrustStore)
{
    EXPECT_TRUE(KytSocket_Startup());
    ASSERT_NE(KytWebPki_Get(), nullptr);
    EXPECT_EQ(KytWebPki_Release(), 1); // the start-up's reference remains
    EXPECT_EQ(KytSocket_Cleanup(), 0);
    ASSERT_NE(KytWebPki_Get(), nullptr);
    EXPECT_EQ(KytWebPki_Release(), 0); // the clean-up gave its reference back
}

} // namespace
