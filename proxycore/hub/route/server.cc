// The controller's servers (plain, TLS, unix socket), their replacement on
// every re-creation, and the router's composition: cross-origin layer,
// authentication, the guarded route table, the web UI and the DoH path.
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/alloc/alloc.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/constant/version.h"
#include "proxycore/hub/route/internal.h"
#include "proxycore/listener/tls13/ech.h"
#include "proxycore/listener/tls13/tls13.h"
#include "proxycore/log/log.h"

namespace quarl::route {

namespace internal {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_sock = asio::local::stream_protocol;

template <class S>
class AsioStream final : public Stream {
 public:
  explicit AsioStream(S s) : s_(std::move(s)) {}
  S& socket() { return s_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Unexpected(quarl::Error("use of closed connection"));
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(quarl::Error(ec.message()));
    co_return n;
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const std::string_view> parts) override {
    if (closed_) co_return Unexpected(quarl::Error("use of closed connection"));
    std::vector<asio::const_buffer> bufs;
    for (auto p : parts)
      if (!p.empty()) bufs.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Unexpected(quarl::Error(ec.message()));
    co_return Result<void>{};
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    auto& low = Lowest();
    low.shutdown(asio::socket_base::shutdown_both, ec);
    low.close(ec);
  }
  asio::any_io_executor Executor() const override {
    return const_cast<S&>(s_).get_executor();
  }

 private:
  auto& Lowest() {
    if constexpr (requires { s_.next_layer(); }) {
      return s_.next_layer();
    } else {
      return s_;
    }
  }
  S s_;
  bool closed_ = false;
};

using TLSStream = ssl::stream<tcp::socket>;

// ---- process-wide controller loop -------------------------------------------------

// Its thread stops with the engine (quarl::Loop::StopAll) and starts again
// with the next re-creation.
quarl::Loop& ControllerLoop() {
  static auto* loop = new quarl::Loop(1);
  return *loop;
}

// One running server of a kind: its listener closer and its open connections.
struct Server {
  std::function<void()> close_listener;
  std::string addr;
  std::set<std::shared_ptr<Stream>> conns;  // on the loop thread only
  bool closed = false;

  void Close() {
    closed = true;
    if (close_listener) close_listener();
    for (auto& c : conns) c->Close();
    conns.clear();
  }
};

std::shared_ptr<Server> g_current[3];  // plain, tls, unix; loop thread only
// Bumped by every re-creation: a deferred one runs only if none came after it.
std::atomic<uint64_t> g_generation{0};
std::mutex g_addr_mu;
Addrs g_addrs;
std::mutex g_pending_mu;
std::condition_variable g_pending_cv;
int g_pending = 0;

std::mutex g_ui_mu;
std::string g_ui_path;

void SetAddr(int kind, std::string a) {
  std::lock_guard l(g_addr_mu);
  (kind == 0 ? g_addrs.plain : kind == 1 ? g_addrs.tls : g_addrs.unix_path) = std::move(a);
}

void CloseKind(int kind) {
  if (g_current[kind]) g_current[kind]->Close();
  g_current[kind].reset();
  SetAddr(kind, "");
}

// Serves one accepted connection; an upgraded one leaves the server's list
// so that closing the server does not end it.
asio::awaitable<void> ServeTracked(std::shared_ptr<Server> srv, std::shared_ptr<const Router> r,
                                   StreamPtr s) {
  srv->conns.insert(s);
  co_await ServeConn(r, s);
  srv->conns.erase(s);
}

RouterOptions OptionsOf(const Config& cfg) {
  RouterOptions o;
  o.debug = cfg.IsDebug;
  o.secret = cfg.Secret;
  o.doh_path = cfg.DohServer;
  o.cors = cfg.Cors;
  std::lock_guard l(g_ui_mu);
  o.ui_path = g_ui_path;
  return o;
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> srv, net::ListenerPtr l,
                                 std::shared_ptr<const Router> router,
                                 std::shared_ptr<ssl::context> tls) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (srv->closed) co_return;
      if (tls) log::Errorln("External controller tls serve error: {}", c.error().Message());
      co_return;
    }
    auto* tc = dynamic_cast<net::TCPConn*>(c->get());
    if (!tc) {
      (void)(*c)->Close();
      continue;
    }
    tcp::socket sock = std::move(tc->Socket());
    if (!tls) {
      asio::co_spawn(sock.get_executor(),
                     ServeTracked(srv, router,
                                  std::make_shared<AsioStream<tcp::socket>>(std::move(sock))),
                     asio::detached);
      continue;
    }
    auto s = std::make_shared<AsioStream<TLSStream>>(TLSStream(std::move(sock), *tls));
    asio::co_spawn(
        s->Executor(),
        [](std::shared_ptr<Server> srv, std::shared_ptr<const Router> router,
           std::shared_ptr<AsioStream<TLSStream>> s) -> asio::awaitable<void> {
          srv->conns.insert(s);
          auto [ec] = co_await s->socket().async_handshake(ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
          srv->conns.erase(s);
          if (ec) {
            s->Close();
            co_return;
          }
          co_await ServeTracked(srv, router, s);
        }(srv, router, s),
        asio::detached);
  }
}

// Only "http/1.1" is offered: this server speaks nothing else.
// A connection of the core's own TLS 1.3 server (the ECH port).
class ConnStream final : public Stream {
 public:
  explicit ConnStream(net::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await c_->Read(buf);
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const std::string_view> parts) override {
    for (auto p : parts) {
      if (p.empty()) continue;
      auto w = co_await c_->Write({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
      if (!w) co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  }
  void Close() override { (void)c_->Close(); }
  asio::any_io_executor Executor() const override { return c_->GetExecutor(); }

 private:
  net::ConnPtr c_;
};

// The TLS port with ECH keys: every handshake on the core's own TLS 1.3
// server, which opens an encrypted hello.
asio::awaitable<void> ECHAcceptLoop(std::shared_ptr<Server> srv, net::ListenerPtr l,
                                    std::shared_ptr<const Router> router, ca::KeyPairLoaderPtr loader,
                                    listener::tls13::ECHKeySourcePtr keys) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (!srv->closed) log::Errorln("External controller tls serve error: {}", c.error().Message());
      co_return;
    }
    asio::co_spawn(
        (*c)->GetExecutor(),
        [](std::shared_ptr<Server> srv, std::shared_ptr<const Router> router, net::ConnPtr c,
           ca::KeyPairLoaderPtr loader, listener::tls13::ECHKeySourcePtr keys) -> asio::awaitable<void> {
          auto cert = loader->Load();
          if (!cert) {
            (void)c->Close();
            co_return;
          }
          quic::tls::ServerConfig cfg;
          cfg.Certificate = *cert;
          cfg.ALPN = {"http/1.1"};
          keys->Apply(cfg);
          auto pending = std::make_shared<ConnStream>(c);
          srv->conns.insert(pending);
          auto t = co_await listener::tls13::Server(c, std::move(cfg));
          srv->conns.erase(pending);
          if (!t) {
            (void)c->Close();
            co_return;
          }
          co_await ServeTracked(srv, router, std::make_shared<ConnStream>(*t));
        }(srv, router, *c, loader, keys),
        asio::detached);
  }
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int CertCallback(SSL* ssl, void* arg) {
  auto* loader = static_cast<ca::KeyPairLoader*>(arg);
  auto cert = loader->Load();
  if (!cert || !*cert || (*cert)->chain.empty()) return 0;
  if (SSL_use_certificate(ssl, (*cert)->chain[0].get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, (*cert)->key.get()) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < (*cert)->chain.size(); ++i)
    SSL_add1_chain_cert(ssl, (*cert)->chain[i].get());
  return 1;
}

int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

void StartPlain(const Config& cfg) {
  CloseKind(0);
  if (cfg.Addr.empty()) return;
  auto& io = ControllerLoop().Context();
  auto l = inbound::ListenContext(io.get_executor(), "tcp", cfg.Addr, /*plain=*/false,
                                  /*spread=*/false);
  if (!l) {
    log::Errorln("External controller listen error: {}", l.error().Message());
    return;
  }
  auto srv = std::make_shared<Server>();
  srv->addr = (*l)->Addr().String();
  srv->close_listener = [l = *l] { (void)l->Close(); };
  log::Infoln("RESTful API listening at: {}", srv->addr);
  g_current[0] = srv;
  SetAddr(0, srv->addr);
  std::shared_ptr<const Router> router = NewRouter(OptionsOf(cfg));
  asio::co_spawn(io, AcceptLoop(srv, *l, router, nullptr), asio::detached);
}

Result<std::shared_ptr<ssl::context>> TLSContext(const Config& cfg) {
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return Unexpected(loader.error());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // The loader lives as long as the context: it is freed with the context's
  // last user, through the shared holder below.
  auto* holder = new ca::KeyPairLoaderPtr(*loader);
  SSL_CTX_set_cert_cb(raw, CertCallback, holder->get());
  std::shared_ptr<ssl::context> out(ctx.get(), [ctx, holder](ssl::context*) { delete holder; });
  SSL_CTX_set_alpn_select_cb(raw, SelectALPN, nullptr);

  const std::string& t = cfg.ClientAuthType;
  int mode = t == "request"              ? 1
             : t == "require-any"        ? 2
             : t == "verify-if-given"    ? 3
             : t == "require-and-verify" ? 4
                                         : 0;
  if (!cfg.ClientAuthCert.empty() && mode == 0) mode = 4;
  if (mode == 3 || mode == 4) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Unexpected(pool.error());
    X509_STORE* store = (*pool)->Store();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(raw, store);
  }
  switch (mode) {
    case 1: SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, AcceptAnyPeer); break;
    case 2:
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyPeer);
      break;
    case 3: SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr); break;
    case 4: SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr); break;
    default: SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  return out;
}

void StartTLS(const Config& cfg) {
  CloseKind(1);
  if (cfg.TLSAddr.empty()) return;
  auto ctx = TLSContext(cfg);
  if (!ctx) {
    log::Errorln("External controller tls listen error: {}", ctx.error().Message());
    return;
  }
  listener::tls13::ECHKeySourcePtr ech;
  ca::KeyPairLoaderPtr ech_loader;
  if (!cfg.EchKey.empty()) {
    auto keys = listener::tls13::LoadECHKey(cfg.EchKey);
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    std::string err = !keys ? keys.error().Message() : !loader ? loader.error().Message() : "";
    // The ECH server asks for no client certificates: a port that wants
    // them is not opened without them.
    if (err.empty() && (!cfg.ClientAuthType.empty() || !cfg.ClientAuthCert.empty())) {
      err = "client-auth is unavailable with ech-key";
    }
    if (!err.empty()) {
      log::Errorln("External controller tls serve error: {}", err);
      return;
    }
    ech = *keys;
    ech_loader = *loader;
  }
  auto& io = ControllerLoop().Context();
  auto l = inbound::ListenContext(io.get_executor(), "tcp", cfg.TLSAddr, /*plain=*/false,
                                  /*spread=*/false);
  if (!l) {
    log::Errorln("External controller tls listen error: {}", l.error().Message());
    return;
  }
  auto srv = std::make_shared<Server>();
  srv->addr = (*l)->Addr().String();
  srv->close_listener = [l = *l] { (void)l->Close(); };
  log::Infoln("RESTful API tls listening at: {}", srv->addr);
  g_current[1] = srv;
  SetAddr(1, srv->addr);
  std::shared_ptr<const Router> router = NewRouter(OptionsOf(cfg));
  if (ech) {
    asio::co_spawn(io, ECHAcceptLoop(srv, *l, router, ech_loader, ech), asio::detached);
  } else {
    asio::co_spawn(io, AcceptLoop(srv, *l, router, *ctx), asio::detached);
  }
}

asio::awaitable<void> UnixAcceptLoop(std::shared_ptr<Server> srv,
                                     std::shared_ptr<unix_sock::acceptor> acc,
                                     std::shared_ptr<const Router> router) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!srv->closed) log::Errorln("External controller unix serve error: {}", ec.message());
      co_return;
    }
    asio::co_spawn(acc->get_executor(),
                   ServeTracked(srv, router,
                                std::make_shared<AsioStream<unix_sock::socket>>(std::move(sock))),
                   asio::detached);
  }
}

Result<std::shared_ptr<unix_sock::acceptor>> ListenUnix(const std::string& path) {
  namespace fs = std::filesystem;
  auto& p = constant::Path();
  if (!p.IsSafePath(path)) return Unexpected(p.ErrNotSafePath(path));
  std::error_code fec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::exists(parent, fec)) {
    fs::create_directories(parent, fec);
    if (fec) return Unexpected(Error(fec.message()));
    ::chmod(parent.c_str(), 0755);
  }
  // Only a stale socket of an earlier run is removed; any other file at the
  // path is left alone and the server is not started.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Unexpected(Error(fmt::format("{}: file exists and is not a socket", path)));
    if (::unlink(path.c_str()) != 0) return Unexpected(Error(std::strerror(errno)));
  }
  auto acc = std::make_shared<unix_sock::acceptor>(ControllerLoop().Context());
  boost::system::error_code ec;
  acc->open(unix_sock(), ec);
  if (!ec) acc->bind(unix_sock::endpoint(path), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(Error(fmt::format("listen unix {}: {}", path, ec.message())));
  ::chmod(path.c_str(), 0666);
  return acc;
}

void StartUnix(const Config& cfg) {
  CloseKind(2);
  if (cfg.UnixAddr.empty()) return;
  std::string path = constant::Path().Resolve(cfg.UnixAddr);
  auto acc = ListenUnix(path);
  if (!acc) {
    log::Errorln("External controller unix listen error: {}", acc.error().Message());
    return;
  }
  auto srv = std::make_shared<Server>();
  srv->addr = path;
  srv->close_listener = [a = *acc] {
    boost::system::error_code ec;
    a->close(ec);
  };
  log::Infoln("RESTful API unix listening at: {}", path);
  g_current[2] = srv;
  SetAddr(2, path);
  std::shared_ptr<const Router> router = NewRouter(OptionsOf(cfg));
  asio::co_spawn(ControllerLoop().Context(), UnixAcceptLoop(srv, *acc, router), asio::detached);
}

// ---- router composition ----------------------------------------------------------------

bool OriginAllowed(const std::vector<std::string>& allowed, const std::string& origin) {
  if (allowed.empty()) return true;
  std::string o = origin;
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto a : allowed) {
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == "*" || a == o) return true;
    size_t star = a.find('*');
    if (star != std::string::npos && a.find('*', star + 1) == std::string::npos) {
      std::string_view pre(a.data(), star), suf(a.data() + star + 1, a.size() - star - 1);
      if (o.size() >= pre.size() + suf.size() && o.starts_with(pre) && o.ends_with(suf))
        return true;
    }
  }
  return false;
}

bool AllowAll(const std::vector<std::string>& allowed) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

std::vector<std::string> SplitHeaderList(const std::string& v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string::npos) j = v.size();
    std::string item = v.substr(i, j - i);
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    i = j + 1;
  }
  return out;
}

Middleware CorsLayer(Cors cors) {
  return [cors = std::move(cors)](Exchange& ex) -> asio::awaitable<bool> {
    const Request& r = ex.req();
    std::string origin = r.Header("Origin");
    bool preflight = r.method == "OPTIONS" && r.HasHeader("Origin") &&
                     r.HasHeader("Access-Control-Request-Method");
    if (!preflight) {
      ex.extra_headers.emplace_back("Vary", "Origin");
      if (!origin.empty() && OriginAllowed(cors.AllowOrigins, origin))
        ex.extra_headers.emplace_back("Access-Control-Allow-Origin",
                                      AllowAll(cors.AllowOrigins) ? "*" : origin);
      co_return true;
    }
    std::vector<std::pair<std::string, std::string>> h;
    h.emplace_back("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    if (cors.AllowPrivateNetwork)
      h.emplace_back("Vary", "Access-Control-Request-Private-Network");
    std::string method = r.Header("Access-Control-Request-Method");
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    bool ok = OriginAllowed(cors.AllowOrigins, origin) && kMethods.contains(method);
    auto req_headers = SplitHeaderList(r.Header("Access-Control-Request-Headers"));
    for (auto hd : req_headers) {
      for (auto& c : hd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (hd != "content-type" && hd != "authorization" && hd != "origin") ok = false;
    }
    if (ok) {
      h.emplace_back("Access-Control-Allow-Origin", AllowAll(cors.AllowOrigins) ? "*" : origin);
      h.emplace_back("Access-Control-Allow-Methods", method);
      if (!req_headers.empty())
        h.emplace_back("Access-Control-Allow-Headers", r.Header("Access-Control-Request-Headers"));
      h.emplace_back("Access-Control-Max-Age", "300");
      if (cors.AllowPrivateNetwork && r.Header("Access-Control-Request-Private-Network") == "true")
        h.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    (void)co_await ex.Respond(200, "", "", std::move(h));
    co_return false;
  };
}

Middleware Authentication(std::string secret) {
  return [secret = std::move(secret)](Exchange& ex) -> asio::awaitable<bool> {
    const Request& r = ex.req();
    std::string token = r.Query("token");
    bool pass;
    if (r.Header("Upgrade") == "websocket" && !token.empty()) {
      pass = SafeEqual(token, secret);
    } else {
      std::string h = r.Header("Authorization");
      size_t sp = h.find(' ');
      pass = sp != std::string::npos && h.substr(0, sp) == "Bearer" &&
             SafeEqual(std::string_view(h).substr(sp + 1), secret);
    }
    if (!pass) {
      (void)co_await ex.Error(401, "Unauthorized");
      co_return false;
    }
    co_return true;
  };
}

std::string ContentTypeOf(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"}, {".webmanifest", "application/manifest+json"}};
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Handler UIFiles(std::string root) {
  return [root = std::move(root)](Exchange& ex) -> asio::awaitable<void> {
    namespace fs = std::filesystem;
    auto rel = PathUnescape(std::string_view(ex.req().path).substr(3));  // drop "/ui"
    std::string clean = rel ? constant::internal::Clean("/" + *rel) : "/";
    fs::path file = fs::path(root) / clean.substr(1);
    std::error_code ec;
    if (fs::is_directory(file, ec)) file /= "index.html";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      (void)co_await ex.Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
      co_return;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)co_await ex.Respond(200, ContentTypeOf(file), data);
  };
}

nlohmann::ordered_json VersionJSON() {
  nlohmann::ordered_json j;
  j["vell"] = true;
  j["version"] = constant::CoreVersionText;
  return j;
}

}  // namespace

std::shared_ptr<Router> NewRouter(const RouterOptions& opts) {
  auto r = std::make_shared<Router>();
  r->before_all = CorsLayer(opts.cors);
  std::vector<Middleware> guard;
  if (!opts.secret.empty()) guard.push_back(Authentication(opts.secret));

  r->Add("GET", "/", [](Exchange& ex) -> asio::awaitable<void> {
    {
      nlohmann::ordered_json reply = KV("hello", "pandro");
      (void)co_await ex.Json(reply);
    }
  }, guard);
  r->Add("GET", "/version", [](Exchange& ex) -> asio::awaitable<void> {
    nlohmann::ordered_json reply = VersionJSON();
    (void)co_await ex.Json(reply);
  }, guard);
  AddStreamRoutes(*r, guard);
  AddConnectionRoutes(*r, guard);
  AddProxyRoutes(*r, guard);
  AddProviderRoutes(*r, guard);
  AddConfigRoutes(*r, guard);
  AddDNSRoutes(*r, guard, opts.doh_path);
  AddProcessRoutes(*r, guard);
  if (opts.debug) {
    r->Add("PUT", "/debug/gc", [](Exchange& ex) -> asio::awaitable<void> {
      alloc::Release();
      (void)co_await ex.NoContent();
    }, guard);
  }
  if (!opts.ui_path.empty()) {
    r->Add("GET", "/ui", [](Exchange& ex) -> asio::awaitable<void> {
      auto location = OneHeader("Location", "/ui/");
      (void)co_await ex.Respond(307, "text/html; charset=utf-8",
                                "<a href=\"/ui/\">Temporary Redirect</a>.\n", std::move(location));
    });
    r->AddPrefix("GET", "/ui", UIFiles(opts.ui_path));
  }
  return r;
}

}  // namespace internal

// ---- public entries ---------------------------------------------------------------------

void ReCreateServer(const Config& cfg) {
  ++internal::g_generation;
  {
    std::lock_guard l(internal::g_pending_mu);
    internal::g_pending += 3;
  }
  auto done = [] {
    std::lock_guard l(internal::g_pending_mu);
    if (--internal::g_pending == 0) internal::g_pending_cv.notify_all();
  };
  // The loop runs the three start tasks one after another in posting order,
  // so each kind's replacement is serialised across re-creations.
  auto io = internal::ControllerLoop().Executor();
  asio::post(io, [cfg, done] { internal::StartPlain(cfg); done(); });
  asio::post(io, [cfg, done] { internal::StartTLS(cfg); done(); });
  asio::post(io, [cfg, done] { internal::StartUnix(cfg); done(); });
}

void ReCreateServerAfter(const Config& cfg, std::string ui_path, std::chrono::milliseconds delay) {
  const uint64_t gen = ++internal::g_generation;
  {
    std::lock_guard l(internal::g_pending_mu);
    ++internal::g_pending;
  }
  // Counted until the task has run or, when the loop stops first, been
  // dropped with it.
  struct Pending {
    ~Pending() {
      std::lock_guard l(internal::g_pending_mu);
      if (--internal::g_pending == 0) internal::g_pending_cv.notify_all();
    }
  };
  auto pending = std::make_shared<Pending>();
  std::thread([cfg, ui_path = std::move(ui_path), delay, gen, pending] {
    std::this_thread::sleep_for(delay);
    // Checked on the loop, which also runs the closing tasks of a later
    // re-creation or Shutdown: either this start comes first and is closed
    // by them, or it sees their generation and does nothing.
    asio::post(internal::ControllerLoop().Executor(), [cfg, ui_path, gen, pending] {
      if (internal::g_generation != gen) return;
      SetUIPath(ui_path);
      internal::StartPlain(cfg);
      internal::StartTLS(cfg);
      internal::StartUnix(cfg);
    });
  }).detach();
}

void WaitReCreated() {
  std::unique_lock l(internal::g_pending_mu);
  internal::g_pending_cv.wait(l, [] { return internal::g_pending == 0; });
}

void Shutdown() {
  ReCreateServer(Config{});
  WaitReCreated();
}

Addrs ListeningAddrs() {
  std::lock_guard l(internal::g_addr_mu);
  return internal::g_addrs;
}

void SetUIPath(std::string_view path) {
  std::lock_guard l(internal::g_ui_mu);
  internal::g_ui_path = constant::Path().Resolve(path);
}

}  // namespace quarl::route
