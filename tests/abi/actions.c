/* The C host's drive of the proxy, connection and provider actions and of
 * the four events; included by host.c, whose helpers (action, new_box,
 * box_of, wait_box, connect_port, origin_port, CHECK) it uses. */

static void write_config(const char *home, uint16_t mixed, uint16_t controller);

/* ---- events: every text the listener object receives ---- */

static void *event_object = NULL;
static pthread_mutex_t ev_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ev_cv = PTHREAD_COND_INITIALIZER;
enum { kEventsMax = 512 };
static char *event_texts[kEventsMax];
static int event_count = 0;

static void on_result_with_events(void *o, const char *text) {
  if (o != NULL && o == event_object) {
    pthread_mutex_lock(&ev_mu);
    if (event_count < kEventsMax) event_texts[event_count++] = strdup(text);
    pthread_cond_broadcast(&ev_cv);
    pthread_mutex_unlock(&ev_mu);
  }
  on_result(o, text);
}

/* Waits (30 s) for an event whose text holds every one of the given
 * pieces (NULL-terminated); 1 when one came. */
static int wait_event(const char *first, ...) {
  const char *want[8];
  int n = 0;
  va_list ap;
  va_start(ap, first);
  for (const char *p = first; p != NULL && n < 8; p = va_arg(ap, const char *)) want[n++] = p;
  va_end(ap);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 30;
  pthread_mutex_lock(&ev_mu);
  int found = 0;
  for (;;) {
    for (int i = 0; i < event_count && !found; i++) {
      int all = 1;
      for (int k = 0; k < n; k++) all &= strstr(event_texts[i], want[k]) != NULL;
      found = all;
    }
    if (found || pthread_cond_timedwait(&ev_cv, &ev_mu, &until) != 0) break;
  }
  pthread_mutex_unlock(&ev_mu);
  return found;
}

static void free_events(void) {
  pthread_mutex_lock(&ev_mu);
  for (int i = 0; i < event_count; i++) free(event_texts[i]);
  event_count = 0;
  pthread_mutex_unlock(&ev_mu);
}

/* A CONNECT tunnel through the mixed port to the origin server; the origin
 * holds it open until the core closes it. */
static int open_tunnel(uint16_t mixed) {
  int fd = connect_port(mixed);
  if (fd < 0) return -1;
  char req[256], head[1024];
  snprintf(req, sizeof req, "CONNECT 127.0.0.1:%u HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n",
           origin_port, origin_port);
  send(fd, req, strlen(req), MSG_NOSIGNAL);
  size_t len = 0;
  while (len + 1 < sizeof head && recv(fd, head + len, 1, 0) == 1) {
    len++;
    head[len] = '\0';
    if (len >= 4 && strcmp(head + len - 4, "\r\n\r\n") == 0) break;
  }
  head[len] = '\0';
  CHECK(strstr(head, " 200 ") != NULL, "CONNECT through the mixed port: %s", head);
  return fd;
}

/* Waits (20 s) until getConnections lists `n` connections. */
static int wait_connections(int n) {
  for (int i = 0; i < 4000; i++) {
    const char *r = action("{\"id\":\"g\",\"method\":\"getConnections\"}");
    int count = 0;
    for (const char *p = strstr(r, "\\\"chains\\\":"); p; p = strstr(p + 1, "\\\"chains\\\":")) count++;
    if (count == n) return 1;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return 0;
}

/* The id of the first connection in a getConnections reply ("" when none). */
static void first_connection_id(const char *reply, char *id, size_t cap) {
  id[0] = '\0';
  const char *p = strstr(reply, "\\\"connections\\\":[{\\\"id\\\":\\\"");
  if (!p) return;
  p += strlen("\\\"connections\\\":[{\\\"id\\\":\\\"");
  size_t n = 0;
  while (p[n] && p[n] != '\\' && n + 1 < cap) n++;
  memcpy(id, p, n);
  id[n] = '\0';
}

static void run_actions_checks(const char *home, uint16_t mixed, uint16_t controller) {
  (void)controller;
  char text[1024];
  const char *r;
  resultFunc = on_result_with_events;
  event_object = new_box();
  setEventListener(event_object);

  r = action("{\"id\":\"l\",\"method\":\"startLog\"}");
  CHECK(strstr(r, "\"data\":true") != NULL, "startLog: %s", r);
  /* The patched profile logs nothing ("silent"): the stream follows the level. */
  r = action("{\"id\":\"u\",\"method\":\"updateConfig\",\"data\":\"{\\\"log-level\\\":\\\"info\\\"}\"}");
  CHECK(strstr(r, "\"data\":\"\"") != NULL, "updateConfig: %s", r);
  forceGC();
  CHECK(wait_event("\"type\":\"log\"", "[APP] request force GC", NULL), "no log event");

  /* A file provider: the re-applied profile loads it and says so. */
  snprintf(text, sizeof text, "%s/pp.yaml", home);
  FILE *f = fopen(text, "w");
  fputs("proxies:\n  - {name: pp1, type: socks5, server: 127.0.0.1, port: 9}\n", f);
  fclose(f);
  char options[512];
  snprintf(options, sizeof options,
           "{\"mixed-port\":%u,\"external-controller\":\"127.0.0.1:%u\",\"secret\":\"s3cret\","
           "\"mode\":\"rule\"}",
           mixed, controller);
  char *patched = patchConfig(
      "proxies:\n"
      "  - {name: n1, type: socks5, server: 127.0.0.1, port: 9}\n"
      "proxy-providers:\n"
      "  pp: {type: file, path: ./pp.yaml, health-check: {enable: false}}\n"
      "proxy-groups:\n"
      "  - {name: Main, type: select, proxies: [DIRECT, n1], use: [pp]}\n"
      "rules:\n"
      "  - MATCH,Main\n",
      options);
  CHECK(patched && strncmp(patched, "error", 5) != 0, "patchConfig: %s", patched ? patched : "");
  snprintf(text, sizeof text, "%s/config.yaml", home);
  f = fopen(text, "w");
  fputs(patched ? patched : "", f);
  fclose(f);
  freeCString(patched);
  r = action("{\"id\":\"c\",\"method\":\"setupConfig\",\"data\":\"{}\"}");
  CHECK(strstr(r, "\"data\":\"\"") != NULL, "setupConfig: %s", r);
  CHECK(wait_event("\"type\":\"loaded\"", "\"data\":\"pp\"", NULL), "no loaded event");
  r = action("{\"id\":\"e\",\"method\":\"getExternalProviders\"}");
  CHECK(strstr(r, "\\\"name\\\":\\\"pp\\\"") != NULL, "getExternalProviders: %s", r);

  r = action("{\"id\":\"p\",\"method\":\"getProxies\"}");
  CHECK(strstr(r, "\"all\":[") != NULL && strstr(r, "\"Main\"") != NULL &&
            strstr(r, "\"n1\":{") != NULL && strstr(r, "\"pp1\":{") != NULL,
        "getProxies: %s", r);
  r = action("{\"id\":\"x\",\"method\":\"changeProxy\",\"data\":"
             "\"{\\\"group-name\\\":\\\"Main\\\",\\\"proxy-name\\\":\\\"n1\\\"}\"}");
  CHECK(strcmp(r, "{\"id\":\"x\",\"method\":\"changeProxy\",\"data\":\"\",\"code\":0}") == 0,
        "changeProxy: %s", r);
  r = action("{\"id\":\"p\",\"method\":\"getProxies\"}");
  CHECK(strstr(r, "\"now\":\"n1\"") != NULL, "after changeProxy: %s", r);
  r = action("{\"id\":\"x\",\"method\":\"changeProxy\",\"data\":"
             "\"{\\\"group-name\\\":\\\"Nope\\\",\\\"proxy-name\\\":\\\"n1\\\"}\"}");
  CHECK(strstr(r, "\"data\":\"Not found group\"") != NULL, "changeProxy: %s", r);
  r = action("{\"id\":\"x\",\"method\":\"changeProxy\",\"data\":"
             "\"{\\\"group-name\\\":\\\"Main\\\",\\\"proxy-name\\\":\\\"DIRECT\\\"}\"}");
  CHECK(strstr(r, "\"data\":\"\"") != NULL, "changeProxy: %s", r);

  /* A delay test against the loopback origin, which answers 204. */
  snprintf(text, sizeof text,
           "{\"id\":\"d\",\"method\":\"asyncTestDelay\",\"data\":\"{\\\"proxy-name\\\":"
           "\\\"DIRECT\\\",\\\"test-url\\\":\\\"http://127.0.0.1:%u/\\\",\\\"timeout\\\":5000}\"}",
           origin_port);
  r = action(text);
  CHECK(strstr(r, "\\\"name\\\":\\\"DIRECT\\\"") != NULL && strstr(r, "\\\"value\\\":") != NULL &&
            strstr(r, "\\\"value\\\":-1") == NULL,
        "asyncTestDelay: %s", r);
  CHECK(wait_event("\"type\":\"delay\"", "\"name\":\"DIRECT\"", NULL), "no delay event");

  /* Connections: listed, closed one by one, trimmed, closed all together. */
  int a = open_tunnel(mixed);
  CHECK(wait_connections(1), "tunnel not listed");
  snprintf(text, sizeof text, "\"destinationPort\":\"%u\"", origin_port);
  CHECK(wait_event("\"type\":\"request\"", text, NULL), "no request event");
  char id[128];
  r = action("{\"id\":\"g\",\"method\":\"getConnections\"}");
  first_connection_id(r, id, sizeof id);
  CHECK(strlen(id) == 36, "getConnections: %s", r);
  snprintf(text, sizeof text, "{\"id\":\"k\",\"method\":\"closeConnection\",\"data\":\"%s\"}", id);
  r = action(text);
  CHECK(strstr(r, "\"data\":true") != NULL, "closeConnection: %s", r);
  r = action(text);
  CHECK(strstr(r, "\"data\":false") != NULL, "closeConnection again: %s", r);
  if (a >= 0) close(a);

  /* Two tunnels that move no byte between two trims are idle: both go. */
  int b = open_tunnel(mixed);
  int c = open_tunnel(mixed);
  CHECK(wait_connections(2), "two tunnels not listed");
  r = action("{\"id\":\"t\",\"method\":\"trimConnections\",\"data\":-1}");
  CHECK(strstr(r, "\\\"total\\\":2,\\\"idle\\\":0,\\\"closed\\\":0,\\\"left\\\":2") != NULL,
        "trimConnections -1: %s", r);
  r = action("{\"id\":\"t\",\"method\":\"trimConnections\",\"data\":1}");
  CHECK(strstr(r, "\\\"total\\\":2,\\\"idle\\\":2,\\\"closed\\\":2,\\\"left\\\":0") != NULL,
        "trimConnections 1: %s", r);
  if (b >= 0) close(b);
  if (c >= 0) close(c);
  b = open_tunnel(mixed);
  c = open_tunnel(mixed);
  CHECK(wait_connections(2), "two tunnels not listed");
  r = action("{\"id\":\"a\",\"method\":\"closeConnections\"}");
  CHECK(strstr(r, "\"data\":true") != NULL, "closeConnections: %s", r);
  r = action("{\"id\":\"g\",\"method\":\"getConnections\"}");
  CHECK(strstr(r, "\\\"connections\\\":null") != NULL, "after closeConnections: %s", r);
  if (b >= 0) close(b);
  if (c >= 0) close(c);

  r = action("{\"id\":\"s\",\"method\":\"stopLog\"}");
  CHECK(strstr(r, "\"data\":true") != NULL, "stopLog: %s", r);
  /* Events never release the listener; clearing it does, once. */
  CHECK(atomic_load(&box_of(event_object)->releases) == 0, "an event released the listener");
  setEventListener(NULL);
  CHECK(wait_box(event_object, 0, 1), "listener not released");
  CHECK(atomic_load(&box_of(event_object)->releases) == 1, "listener released %d times",
        atomic_load(&box_of(event_object)->releases));
  free_events();
  write_config(home, mixed, controller);
}
