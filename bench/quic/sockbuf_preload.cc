// Preloaded into the C peers of bench/quic.sh (LD_PRELOAD): every UDP
// socket they make gets QUIC_BENCH_SOCKBUF bytes of receive and send
// buffer, the size our endpoint asks for, so that no pair loses datagrams
// to a smaller kernel default on loopback (the kernel caps the value at
// net.core.{r,w}mem_max).
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
  using Fn = int (*)(int, int, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socket"));
  if (!real) return -1;
  const int fd = real(domain, type, protocol);
  const char* size = std::getenv("QUIC_BENCH_SOCKBUF");
  if (fd >= 0 && size && (domain == AF_INET || domain == AF_INET6) && (type & 0xff) == SOCK_DGRAM) {
    int n = std::atoi(size);
    if (n > 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    }
  }
  return fd;
}
