/*
 * Checks that descriptor_limit__raise_to_hard lifts the soft RLIMIT_NOFILE to the hard limit and
 * reports the new soft limit, with RLIM_INFINITY reported as UINT64_MAX; the original limits are
 * restored afterwards.
 */
#include "platform/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(DescriptorLimit, SoftLimitRisesToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Start from a lowered soft limit, as a service manager may leave it.
    if (before.rlim_max > 256) {
        rlimit lowered = before;
        lowered.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    uint64_t soft = 0;
    EXPECT_EQ(descriptor_limit__raise_to_hard(&soft), 0);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(soft, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(after.rlim_cur));
    ::setrlimit(RLIMIT_NOFILE, &before);
}
