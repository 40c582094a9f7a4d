/* A host of libquarl.so written in plain C11, as a foreign program sees the
 * library: it checks the exported symbols, patches a profile into
 * config.yaml, starts the core with quickSetup, sends traffic through the
 * mixed port and asks the controller, counts every reply and release, and
 * runs many set-up/shutdown cycles checking that the process gets its
 * threads, descriptors and memory back.
 *
 *   abi_host /path/to/libquarl.so [cycles]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/quarl.h"

static int failures = 0;
#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fprintf(stderr, "\n");                                     \
      failures++;                                                \
    }                                                            \
  } while (0)

/* ---- host objects: each records its replies and releases ---- */

enum { kMaxObjects = 4096, kTextMax = 8192 };
typedef struct {
  atomic_int results;
  atomic_int releases;
  char text[kTextMax]; /* the first reply */
} Box;

static Box boxes[kMaxObjects];
static atomic_int next_box = 1;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static atomic_long freed_texts = 0;

static void *new_box(void) { return (void *)(intptr_t)atomic_fetch_add(&next_box, 1); }
static Box *box_of(void *o) { return &boxes[(intptr_t)o]; }
/* Empties a box whose replies and releases have all been checked, so that
 * the cycles use the same few boxes and the host's own memory stays flat. */
static void *reuse_box(void *o) {
  pthread_mutex_lock(&mu);
  atomic_store(&box_of(o)->results, 0);
  atomic_store(&box_of(o)->releases, 0);
  box_of(o)->text[0] = '\0';
  pthread_mutex_unlock(&mu);
  return o;
}

static void on_result(void *o, const char *text) {
  Box *b = box_of(o);
  pthread_mutex_lock(&mu);
  if (atomic_load(&b->results) == 0) snprintf(b->text, sizeof b->text, "%s", text);
  atomic_fetch_add(&b->results, 1);
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}
static void on_release(void *o) {
  pthread_mutex_lock(&mu);
  atomic_fetch_add(&box_of(o)->releases, 1);
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}
static void on_free(char *text) {
  free(text);
  atomic_fetch_add(&freed_texts, 1);
}
static void on_protect(void *o, int32_t fd) { (void)o; (void)fd; }
static char *on_resolve(void *o, int32_t p, const char *s, const char *t, int32_t uid) {
  (void)o; (void)p; (void)s; (void)t; (void)uid;
  return NULL;
}

/* Waits until `o` has `results` replies and `releases` releases (60 s). */
static int wait_box(void *o, int results, int releases) {
  Box *b = box_of(o);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&mu);
  int ok = 1;
  while (atomic_load(&b->results) < results || atomic_load(&b->releases) < releases) {
    if (pthread_cond_timedwait(&cv, &mu, &until) != 0) {
      ok = 0;
      break;
    }
  }
  pthread_mutex_unlock(&mu);
  return ok;
}

/* One action; answers the reply text (the box's buffer). Checks one reply and
 * one release. */
static const char *action_in(void *o, const char *text) {
  invokeAction(o, strdup(text));
  CHECK(wait_box(o, 1, 1), "no reply/release for %s", text);
  CHECK(atomic_load(&box_of(o)->results) == 1 && atomic_load(&box_of(o)->releases) == 1,
        "%d replies, %d releases for %s", atomic_load(&box_of(o)->results),
        atomic_load(&box_of(o)->releases), text);
  return box_of(o)->text;
}

static const char *action(const char *text) { return action_in(new_box(), text); }

static const char *quick_setup(void *o, const char *home) {
  char init[1024];
  snprintf(init, sizeof init, "{\"home-dir\":\"%s\",\"version\":1}", home);
  quickSetup(o, strdup(init), strdup("{}"));
  CHECK(wait_box(o, 1, 0), "quickSetup gave no result");
  CHECK(atomic_load(&box_of(o)->releases) == 0, "quickSetup object released");
  return box_of(o)->text;
}

/* ---- sockets ---- */

/* A loopback port free for both TCP and UDP (the mixed listener takes both),
 * below the kernel's ephemeral range so that outgoing connections of tests
 * running meanwhile cannot take it before the core binds it. */
static uint16_t free_port(void) {
  int low = 32768;
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (f) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  int first = 10000, last = (low < 65536 ? low : 65536) - 1;
  static unsigned seed;
  if (!seed) seed = (unsigned)time(NULL) ^ (unsigned)getpid() << 16;
  for (int i = 0; i < 200; i++) {
    uint16_t want = last > first ? (uint16_t)(first + rand_r(&seed) % (last - first + 1)) : 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(want),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
      close(fd);
      continue;
    }
    socklen_t sl = sizeof sa;
    getsockname(fd, (struct sockaddr *)&sa, &sl);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    int udp_free = bind(u, (struct sockaddr *)&sa, sizeof sa) == 0;
    close(u);
    close(fd);
    if (udp_free) return ntohs(sa.sin_port);
  }
  fprintf(stderr, "no loopback port free for both TCP and UDP\n");
  exit(1);
}

static int connect_port(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port),
                           .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

/* Sends `req` and reads until the peer closes; the answer in `out`. */
static int exchange(uint16_t port, const char *req, char *out, size_t cap) {
  int fd = connect_port(port);
  if (fd < 0) return -1;
  send(fd, req, strlen(req), MSG_NOSIGNAL);
  size_t len = 0;
  ssize_t n;
  while (len + 1 < cap && (n = recv(fd, out + len, cap - 1 - len, 0)) > 0) len += (size_t)n;
  out[len] = '\0';
  close(fd);
  return (int)len;
}

/* A loopback origin server answering every request with 204. */
static int origin_fd = -1;
static uint16_t origin_port;
static atomic_int origin_open = 0; /* requests accepted and not yet closed */
static void *origin_loop(void *arg) {
  (void)arg;
  for (;;) {
    int c = accept(origin_fd, NULL, NULL);
    if (c < 0) return NULL;
    atomic_fetch_add(&origin_open, 1);
    char buf[4096];
    (void)recv(c, buf, sizeof buf, 0);
    const char *ans = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    send(c, ans, strlen(ans), MSG_NOSIGNAL);
    close(c);
    atomic_fetch_sub(&origin_open, 1);
  }
}

/* ---- process figures ---- */

static int count_dir(const char *path) {
  DIR *d = opendir(path);
  if (!d) return -1;
  int n = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - (strcmp(path, "/proc/self/fd") == 0 ? 1 : 0); /* the DIR itself */
}

static long rss_kib(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* Waits (30 s) for the thread count to come down to `want`. */
static int settle_threads(int want) {
  for (int i = 0; i < 6000; i++) {
    if (count_dir("/proc/self/task") <= want) return count_dir("/proc/self/task");
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return count_dir("/proc/self/task");
}

/* Waits (30 s) until the origin server has closed every request: it closes
 * its side on its own thread, after the answer went out. */
static void wait_origin(void) {
  for (int i = 0; i < 6000 && atomic_load(&origin_open) > 0; i++) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
}

/* ---- checks ---- */

static void check_symbols(const char *lib) {
  static const char *want[] = {
      "setURLTestLimit", "startTrafficStats", "stopTrafficStats", "flushTrafficStats",
      "resetTrafficStats", "setTrafficStatsTimeZone", "setTrafficStatsNetwork",
      "setMemoryLimit", "setGCPercent", "patchConfig", "freeCString", "validateRule",
      "stopProxyProviders", "invokeAction", "startTUN", "quickSetup", "setEventListener",
      "getTotalTraffic", "getTraffic", "stopTun", "suspend", "forceGC", "updateDns",
      "protectFunc", "resolveProcessFunc", "releaseObjectFunc", "freeStringFunc", "resultFunc"};
  const int nwant = (int)(sizeof want / sizeof want[0]);
  char cmd[4096];
  snprintf(cmd, sizeof cmd, "nm -D --defined-only '%s'", lib);
  FILE *p = popen(cmd, "r");
  CHECK(p != NULL, "nm");
  if (!p) return;
  char line[1024];
  int found = 0, extra = 0;
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, type, name) != 3) continue;
    int known = 0;
    for (int i = 0; i < nwant; i++) {
      if (strcmp(name, want[i]) == 0) known = 1;
    }
    if (known) {
      found++;
    } else {
      extra++;
      fprintf(stderr, "unexpected export: %s", line);
    }
  }
  pclose(p);
  CHECK(found == nwant && extra == 0, "%d of %d exports, %d others", found, nwant, extra);
}

static void check_reply_protocol(void) {
  /* Before any set-up. */
  const char *r = action("{\"id\":\"1\",\"method\":\"getIsInit\"}");
  CHECK(strcmp(r, "{\"id\":\"1\",\"method\":\"getIsInit\",\"data\":false,\"code\":0}") == 0, "%s", r);
  r = action("this is not json");
  CHECK(r[0] != '{' && r[0] != '\0', "decoder error expected: %s", r);
  r = action("{\"id\":\"2\",\"method\":\"frobnicate\",\"data\":1}");
  CHECK(strstr(r, "\"data\":\"unknown method: frobnicate\",\"code\":-1") != NULL, "%s", r);
  r = action("{\"id\":\"3\",\"method\":\"initQuarl\",\"data\":42}");
  CHECK(strstr(r, "\"data\":false") != NULL, "%s", r);

  /* Every export works before any set-up. */
  char *t = getTraffic(true);
  CHECK(t && strstr(t, "\"up\""), "getTraffic");
  freeCString(t);
  t = getTotalTraffic(false);
  CHECK(t && strstr(t, "\"down\""), "getTotalTraffic");
  free(t);
  t = validateRule("IP-CIDR", "10.0.0.1", "DIRECT");
  CHECK(t && strstr(t, "10.0.0.1/32"), "validateRule: %s", t ? t : "(null)");
  freeCString(t);
  setURLTestLimit(0);
  /* A limit keeps a thread of the core watching the heap; none ends it. */
  setMemoryLimit(1 << 30);
  setMemoryLimit(INT64_MAX);
  setGCPercent(50);
  CHECK(setGCPercent(100) == 50, "setGCPercent");
  suspend(false);
  forceGC();
  stopProxyProviders();
  stopTun();
  setEventListener(NULL);
  updateDns(strdup("127.0.0.1"));
}

/* ---- proxy/provider actions ----
 * Checks of the proxy, connection, traffic and provider actions and of the
 * "request", "delay", "loaded" and "log" events go here; the core runs with
 * the patched profile (mixed port `mixed`, controller `controller`, secret
 * "s3cret") and `origin_port` answers 204 through it. */
#include "actions.c"

static void write_config(const char *home, uint16_t mixed, uint16_t controller) {
  char options[1024];
  snprintf(options, sizeof options,
           "{\"mixed-port\":%u,\"external-controller\":\"127.0.0.1:%u\",\"secret\":\"s3cret\","
           "\"mode\":\"rule\"}",
           mixed, controller);
  const char *profile =
      "proxies:\n"
      "  - {name: n1, type: socks5, server: 127.0.0.1, port: 9}\n"
      "proxy-groups:\n"
      "  - {name: Main, type: select, proxies: [DIRECT, n1]}\n"
      "rules:\n"
      "  - MATCH,Main\n";
  char *patched = patchConfig(profile, options);
  CHECK(patched && strncmp(patched, "error", 5) != 0, "patchConfig: %s", patched ? patched : "");
  char path[1024];
  snprintf(path, sizeof path, "%s/config.yaml", home);
  FILE *f = fopen(path, "w");
  fputs(patched, f);
  fclose(f);
  freeCString(patched);
}

static void check_running(uint16_t mixed, uint16_t controller) {
  char req[512], out[8192];
  snprintf(req, sizeof req,
           "GET http://127.0.0.1:%u/ HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nConnection: close\r\n\r\n",
           origin_port, origin_port);
  CHECK(exchange(mixed, req, out, sizeof out) > 0 && strstr(out, " 204 "),
        "through the mixed port: %s", out);
  snprintf(req, sizeof req,
           "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
           "Connection: close\r\n\r\n");
  CHECK(exchange(controller, req, out, sizeof out) > 0 && strstr(out, "\"version\""),
        "controller /version: %s", out);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s libquarl.so [cycles]\n", argv[0]);
    return 2;
  }
  const int cycles = argc > 2 ? atoi(argv[2]) : 50;
  resultFunc = on_result;
  releaseObjectFunc = on_release;
  freeStringFunc = on_free;
  protectFunc = on_protect;
  resolveProcessFunc = on_resolve;

  origin_fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  bind(origin_fd, (struct sockaddr *)&sa, sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(origin_fd, (struct sockaddr *)&sa, &sl);
  origin_port = ntohs(sa.sin_port);
  listen(origin_fd, 64);
  pthread_t origin;
  pthread_create(&origin, NULL, origin_loop, NULL);

  /* Before the first call into the library. */
  const int threads0 = count_dir("/proc/self/task");
  check_symbols(argv[1]);
  check_reply_protocol();

  char home[] = "/tmp/quarl-abi-XXXXXX";
  CHECK(mkdtemp(home) != NULL, "mkdtemp");
  uint16_t mixed = free_port(), controller = free_port();
  write_config(home, mixed, controller);

  /* Before the first set-up: every shutdown must bring the process back to
   * these threads and descriptors. */
  const int fds0 = count_dir("/proc/self/fd");
  void *setup_box = new_box(), *shutdown_box = new_box();
  long rss_settled = 0; /* after cycle 10 */
  for (int i = 0; i < cycles && failures == 0; i++) {
    const char *answer = quick_setup(reuse_box(setup_box), home);
    CHECK(answer[0] == '\0', "quickSetup answered %s", answer);
    check_running(mixed, controller);
    if (i == 0) run_actions_checks(home, mixed, controller);
    stopProxyProviders();
    const char *r = action_in(reuse_box(shutdown_box), "{\"id\":\"s\",\"method\":\"shutdown\"}");
    CHECK(strstr(r, "\"data\":true") != NULL, "%s", r);
    int threads = settle_threads(threads0);
    /* The origin server closes its side of the relayed requests on its own
     * thread; the core closed its side before answering. */
    wait_origin();
    int fds = count_dir("/proc/self/fd");
    long rss = rss_kib();
    if (i == 9) rss_settled = rss;
    printf("cycle %d: threads %d (start %d), fds %d (start %d), rss %ld KiB\n", i + 1, threads,
           threads0, fds, fds0, rss);
    CHECK(threads == threads0, "threads after cycle %d: %d, before: %d", i + 1, threads, threads0);
    CHECK(fds == fds0, "descriptors after cycle %d: %d, before: %d", i + 1, fds, fds0);
  }
  /* The first cycle pages in the library's code and fills the allocator's
   * arenas; what follows must stay flat. The sanitizers' own memory says
   * nothing here: AddressSanitizer keeps freed blocks in its quarantine
   * (LeakSanitizer checks for leaks at exit instead) and ThreadSanitizer
   * keeps its records of every thread that ran, and each cycle starts new
   * ones. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  rss_settled = 0;
#endif
  if (cycles >= 30 && rss_settled > 0 && failures == 0) {
    long rss = rss_kib();
    CHECK(rss < rss_settled + 2 * 1024, "RSS grew from %ld KiB after cycle 10 to %ld KiB",
          rss_settled, rss);
  }

  char cmd[1100];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", home);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", home);
  shutdown(origin_fd, SHUT_RDWR);
  close(origin_fd);
  pthread_join(origin, NULL);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
