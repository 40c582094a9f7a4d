#include "core/platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proxycore/log/log.h"

namespace quarl::platform {

namespace {

struct State {
  int devnull = -1;
  int limit = 0;
  State() {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC, 0644);
    if (devnull < 0) {
      log::Errorln("open /dev/null: {}", std::strerror(errno));
      std::abort();
    }
    rlimit rl{};
    long soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      soft = static_cast<long>(rl.rlim_cur);
    }
    limit = static_cast<int>(soft / 4 * 3);
  }
};

State& S() {
  static State s;
  return s;
}

}  // namespace

int DescriptorLimit() { return S().limit; }

bool ShouldBlockConnection() {
  int fd = ::dup(S().devnull);
  if (fd < 0) return true;
  ::close(fd);
  return fd > S().limit;
}

}  // namespace quarl::platform
