#include "core/platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace quarl::platform {
namespace {

// Each test case runs in a process of its own, so the limit is read here
// first, after the soft limit was lowered.
TEST(Platform, RefusesSocketsFromThreeQuartersOfTheLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(DescriptorLimit(), 192);
  std::vector<int> held;
  // Fill the table up to descriptor 191: the next free one is 192.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd >= 191) {
      held.push_back(fd);
      break;
    }
    held.push_back(fd);
  }
  EXPECT_FALSE(ShouldBlockConnection()) << "192 is still allowed";
  int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  held.push_back(next);
  EXPECT_TRUE(ShouldBlockConnection()) << "from 193 on sockets are refused";
  for (int fd : held) ::close(fd);
  EXPECT_FALSE(ShouldBlockConnection());
}

}  // namespace
}  // namespace quarl::platform
