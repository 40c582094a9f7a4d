#include "proxycore/transport/ssh/client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"

namespace quarl::ssh {

namespace {

// The socket buffers of the socketpair between libssh and the stream.
constexpr int kPairBuffer = 1024 * 1024;
// Received channel data the connection's reader has not taken yet: the
// channel is not read (and its window not reopened) above this.
constexpr size_t kChannelReadLimit = 512 * 1024;
// Bytes a connection's writer may hand over before it waits.
constexpr size_t kChannelWriteLimit = 512 * 1024;
constexpr size_t kStreamReadSize = 128 * 1024;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The threads every session's libssh work runs on (the cipher work of a
// busy connection keeps one of them busy, beside the I/O threads).
asio::thread_pool& Pool() {
  static auto* pool = new asio::thread_pool(
      std::clamp<unsigned>(std::thread::hardware_concurrency() / 4, 1, 4));
  return *pool;
}

std::string LastError(ssh_session s) {
  const char* msg = ssh_get_error(s);
  return msg && *msg ? std::string(msg) : std::string("unknown error");
}

// libssh's text of a refused channel with the reason code spelled out:
// "... error (1) open failed" gains "administratively prohibited".
std::string OpenFailure(const std::string& msg) {
  static const char* kReasons[] = {nullptr, "administratively prohibited", "connect failed",
                                   "unknown channel type", "resource shortage"};
  size_t at = msg.find("error (");
  if (at == std::string::npos || at + 8 >= msg.size() || msg[at + 8] != ')') return msg;
  int code = msg[at + 7] - '0';
  if (code < 1 || code > 4) return msg;
  return msg + " (" + kReasons[code] + ")";
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

PublicKey PublicKeyOf(const ssh_key key) {
  char* b64 = nullptr;
  PublicKey out;
  const char* t = ssh_key_type_to_char(ssh_key_type(key));
  out.type = t ? t : "unknown";
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    out.base64 = b64;
    ssh_string_free_char(b64);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(size_t(n) - pad);
  return out;
}

// The first string of an SSH wire-encoded key: its type name.
std::optional<std::string> KeyType(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t len = uint32_t(blob[0]) << 24 | uint32_t(blob[1]) << 16 | uint32_t(blob[2]) << 8 |
                 uint32_t(blob[3]);
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(blob.data() + 4), len);
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The host part of a known_hosts line for "host:port", as OpenSSH writes
// it: the bare host for port 22, else "[host]:port".
std::string KnownHostName(std::string_view server) {
  size_t colon = server.rfind(':');
  std::string_view host = server.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "22" : server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port == "22") return std::string(host);
  return "[" + std::string(host) + "]:" + std::string(port);
}

std::mutex& KnownHostsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  auto f = Fields(line);
  if (f.size() < 2) return Unexpected(Error("ssh: no key found"));
  auto blob = Base64Decode(f[1]);
  if (!blob) return Unexpected(Error("ssh: illegal base64 data in key"));
  auto type = KeyType(*blob);
  if (!type) return Unexpected(Error("ssh: short read in key"));
  if (*type != f[0]) {
    return Unexpected(Errorf("ssh: key type {} does not match the encoded key's {}", f[0], *type));
  }
  return PublicKey{std::move(*type), crypto::Base64Encode(*blob)};
}

Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  InitLibrary();
  std::string t(text), pass(passphrase);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(t.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         nullptr, nullptr, &key);
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    return Unexpected(Error(passphrase.empty()
                                ? "ssh: parse private key: not a key, or encrypted and no "
                                  "passphrase is given"
                                : "ssh: parse private key: not a key, or wrong passphrase"));
  }
  return KeyPtr(key, KeyFree{});
}

Result<void> CheckHostKeyAlgorithms(const std::vector<std::string>& algorithms) {
  if (algorithms.empty()) return {};
  InitLibrary();
  ssh_session s = ssh_new();
  if (!s) return Unexpected(Error("ssh: cannot make a session"));
  for (const auto& a : algorithms) {
    // One name at a time: libssh drops unknown names from a list silently.
    if (a.find(',') != std::string::npos || ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, a.c_str()) < 0) {
      ssh_free(s);
      return Unexpected(Errorf("ssh: host key algorithm {} not supported", a));
    }
  }
  ssh_free(s);
  return {};
}

Result<void> CheckKnownHost(const std::string& file, std::string_view server,
                            const PublicKey& key) {
  std::lock_guard lk(KnownHostsMutex());
  std::string name = KnownHostName(server);
  std::optional<PublicKey> other;
  {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto f = Fields(line);
      if (f.size() < 3 || f[0].starts_with('#') || f[0] != name) continue;
      PublicKey k{std::string(f[1]), std::string(f[2])};
      if (k == key) return {};
      other = std::move(k);
    }
  }
  if (other) {
    return Unexpected(Errorf(
        "ssh: host key of {} changed: server sent {} {}, {} holds {} {} for it; remove that line "
        "if the change is expected",
        server, key.type, key.base64, file, other->type, other->base64));
  }
  std::error_code ec;
  auto dir = std::filesystem::path(file).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  std::ofstream out(file, std::ios::app);
  out << name << ' ' << key.type << ' ' << key.base64 << '\n';
  out.flush();
  if (!out) return Unexpected(Errorf("ssh: cannot record the host key of {} in {}", server, file));
  return {};
}

namespace {

// What one forwarding channel shares between the session's strand and the
// connection's users.
struct Channel {
  std::string host;
  uint16_t port = 0;

  std::mutex mu;
  // Open: set once, then `open_done` fires.
  bool opened = false;
  std::optional<Error> open_err;
  net::EventPtr open_done = std::make_shared<net::Event>();
  // Received data, taken from `rpos` on.
  std::vector<uint8_t> rbuf;
  size_t rpos = 0;
  bool eof = false;
  std::optional<Error> rerr;
  bool read_blocked = false;  // the strand stopped reading for lack of room
  net::EventPtr readable = std::make_shared<net::Event>();
  // Data handed over for sending.
  std::vector<uint8_t> wbuf;
  std::optional<Error> werr;
  net::EventPtr writable = std::make_shared<net::Event>();
  bool want_eof = false;
  bool want_close = false;  // closed by its user

  // Strand only.
  ssh_channel ch = nullptr;
  bool open_sent = false;
  std::vector<uint8_t> pending;  // being written
  size_t pending_off = 0;
  std::vector<uint8_t> incoming;  // read, not yet handed over
  bool eof_sent = false;
  bool done_reading = false;

  size_t Buffered() const { return rbuf.size() - rpos; }
  static void Fire(net::EventPtr& ev) {
    auto old = std::exchange(ev, std::make_shared<net::Event>());
    old->Fire();
  }
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace

struct Client::Session : std::enable_shared_from_this<Session> {
  Session(net::ConnPtr s, std::shared_ptr<const Config> c, std::string srv,
          std::function<void()> end)
      : strand(asio::make_strand(Pool().get_executor())),
        stream(std::move(s)),
        cfg(std::move(c)),
        server(std::move(srv)),
        on_end(std::move(end)),
        pair(stream->GetExecutor()) {}
  ~Session() {
    if (event) {
      ssh_event_remove_session(event, ssh);
      ssh_event_free(event);
    }
    if (ssh) ssh_free(ssh);  // closes the session's end of the pair
  }

  asio::strand<asio::thread_pool::executor_type> strand;
  net::ConnPtr stream;
  std::shared_ptr<const Config> cfg;
  std::string server;
  std::function<void()> on_end;
  ssh_session ssh = nullptr;
  int ssh_fd = -1;  // libssh's end of the pair
  ssh_event event = nullptr;
  // Our end of the socketpair, on the stream's executor.
  asio::posix::stream_descriptor pair;

  // Strand only.
  bool established = false;
  std::vector<ChannelPtr> channels;

  std::atomic<bool> alive{true};
  std::atomic<size_t> nchannels{0};
  std::atomic<bool> stream_ended{false};  // the server's side has ended

  std::mutex mu;
  bool kicked = false;
  net::EventPtr kick_ev = std::make_shared<net::Event>();
  std::deque<ChannelPtr> opening;
  bool ended = false;
  std::optional<Error> end_err;

  // ---- wake-ups ----

  void Kick() {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu);
      kicked = true;
      ev = kick_ev;
    }
    ev->Fire();
  }
  asio::awaitable<void> WaitKick() {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu);
      if (kicked) {
        kicked = false;
        co_return;
      }
      ev = kick_ev;
    }
    co_await net::WaitAny(ev.get());
    std::lock_guard lk(mu);
    kick_ev = std::make_shared<net::Event>();
    kicked = false;
  }
  bool Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
  Error EndError() {
    std::lock_guard lk(mu);
    return end_err.value_or(Error("ssh: connection closed"));
  }
  void SetCause(Error err) {
    std::lock_guard lk(mu);
    if (!end_err) end_err = std::move(err);
  }
  // Ends the connection (first cause kept); any thread.
  void Fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      if (!end_err) end_err = std::move(err);
    }
    alive = false;
    (void)stream->Close();
    asio::post(pair.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->pair.close(ec);
    });
    Kick();
  }

  // The session keeps itself alive while its coroutines run, and lets go
  // (on a pool thread) once the last of them has returned.
  std::shared_ptr<Session> keep_alive;
  std::atomic<int> loops{0};
  struct Running {
    Session* s;
    ~Running() {
      std::shared_ptr<Session> last;
      {
        std::lock_guard lk(s->mu);
        if (--s->loops == 0) last = std::move(s->keep_alive);
      }
      if (last) asio::post(Pool(), [k = std::move(last)] {});
    }
  };
  void Spawn(asio::any_io_executor ex, asio::awaitable<void> (Session::*loop)()) {
    {
      std::lock_guard lk(mu);
      if (loops++ == 0) keep_alive = shared_from_this();
    }
    asio::co_spawn(ex, (this->*loop)(), asio::detached);
  }

  // ---- the bridge between the stream and the socketpair ----

  asio::awaitable<void> Upload() {
    Running running{this};  // libssh -> stream
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      auto [ec, n] = co_await pair.async_read_some(asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Kick();  // room again for libssh's writes
      auto w = co_await stream->Write(std::span(buf).first(n));
      if (!w) {
        SetCause(w.error());
        Fail(w.error());
        co_return;
      }
    }
  }

  asio::awaitable<void> Download() {
    Running running{this};  // stream -> libssh
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) {
        SetCause(n.error().Is(ErrEOF) ? Error("ssh: connection closed by server") : n.error());
        stream_ended = true;
        ::shutdown(pair.native_handle(), SHUT_WR);
        Kick();
        co_return;
      }
      auto [ec, m] = co_await asio::async_write(pair, asio::buffer(buf.data(), *n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Kick();
    }
  }

  // Calls `f` again each time the session has moved, while it answers
  // `again` (SSH_AGAIN, or SSH_AUTH_AGAIN for the authentication calls).
  template <typename F>
  asio::awaitable<int> Retry(F f, int again = SSH_AGAIN) {
    for (int at_once = 0;; ++at_once) {
      int rc = f();
      if (rc != again || Ended()) co_return rc;
      // libssh reads part of what waits on its socket per call (bounded, in
      // case it leaves those bytes there).
      if (at_once < 64 && Waiting()) continue;
      at_once = 0;
      co_await WaitKick();
    }
  }

  // Bytes on libssh's end of the pair that it has not read yet.
  bool Waiting() const {
    int n = 0;
    return ::ioctl(ssh_fd, FIONREAD, &n) == 0 && n > 0;
  }
  // Lets libssh read what has come in (bounded) and write what it holds.
  void Drive() {
    ssh_event_dopoll(event, 0);
    for (int i = 0; i < 64 && Waiting(); ++i) ssh_event_dopoll(event, 0);
  }

  // ---- handshake ----

  Error HandshakeError(const std::string& step) {
    if (Ended() || stream_ended) {
      auto e = EndError();
      return Wrapf(e, "ssh: {} with {}: {}", step, server, e.Message());
    }
    return Errorf("ssh: {} with {}: {}", step, server, LastError(ssh));
  }

  asio::awaitable<Result<void>> RunHandshake() {
    int rc = co_await Retry([&] { return ssh_connect(ssh); });
    if (rc != SSH_OK) co_return Unexpected(HandshakeError("handshake"));

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(ssh, &raw) != SSH_OK || !raw) {
      co_return Unexpected(HandshakeError("host key"));
    }
    PublicKey key = PublicKeyOf(raw);
    ssh_key_free(raw);
    if (cfg->host_key_check) {
      if (auto r = cfg->host_key_check(key); !r) co_return Unexpected(r.error());
    }

    rc = co_await Retry([&] { return ssh_userauth_none(ssh, nullptr); }, SSH_AUTH_AGAIN);
    if (rc == SSH_AUTH_SUCCESS) co_return Result<void>{};
    if (rc == SSH_AUTH_ERROR) co_return Unexpected(HandshakeError("authentication"));
    int methods = ssh_userauth_list(ssh, nullptr);
    std::vector<std::string> tried;
    if (cfg->key && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
      tried.push_back("publickey");
      rc = co_await Retry([&] { return ssh_userauth_publickey(ssh, nullptr, cfg->key.get()); },
                          SSH_AUTH_AGAIN);
      if (rc == SSH_AUTH_SUCCESS) co_return Result<void>{};
      if (rc == SSH_AUTH_ERROR) co_return Unexpected(HandshakeError("public-key authentication"));
      methods = ssh_userauth_list(ssh, nullptr);
    }
    if (!cfg->password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
      tried.push_back("password");
      rc = co_await Retry(
          [&] { return ssh_userauth_password(ssh, nullptr, cfg->password.c_str()); },
          SSH_AUTH_AGAIN);
      if (rc == SSH_AUTH_SUCCESS) co_return Result<void>{};
      if (rc == SSH_AUTH_ERROR) co_return Unexpected(HandshakeError("password authentication"));
    }
    std::string t, allowed;
    for (const auto& m : tried) t += (t.empty() ? "" : " ") + m;
    for (auto [bit, name] : {std::pair{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                             std::pair{SSH_AUTH_METHOD_PASSWORD, "password"},
                             std::pair{SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"}}) {
      if (methods & bit) allowed += (allowed.empty() ? "" : " ") + std::string(name);
    }
    co_return Unexpected(Errorf(
        "ssh: unable to authenticate to {} as {}: attempted methods [{}], server allows [{}]",
        server, cfg->user, t, allowed));
  }

  asio::awaitable<Result<void>> HandshakeOnStrand() {
    auto r = co_await RunHandshake();
    if (r) {
      established = true;
      Spawn(strand, &Session::Pump);
    } else {
      Fail(r.error());
    }
    co_return r;
  }

  // ---- the connection's life after the handshake ----

  // One pass over the opening and open channels; true when anything moved.
  bool Round() {
    bool progress = false;
    std::deque<ChannelPtr> waiting;
    {
      std::lock_guard lk(mu);
      waiting.swap(opening);
    }
    for (auto& c : waiting) {
      if (!c->ch) c->ch = ssh_channel_new(ssh);
      int rc = c->ch ? ssh_channel_open_forward(c->ch, c->host.c_str(), c->port, "127.0.0.1", 0)
                     : SSH_ERROR;
      if (rc == SSH_AGAIN) {
        std::lock_guard lk(mu);
        opening.push_back(c);
        continue;
      }
      progress = true;
      std::lock_guard lk(c->mu);
      c->opened = true;
      if (rc != SSH_OK) {
        c->open_err = Errorf("ssh: {} cannot open a channel to {}:{}: {}", server, c->host,
                             c->port, OpenFailure(LastError(ssh)));
        if (c->ch) ssh_channel_free(c->ch);
        c->ch = nullptr;
        c->open_done->Fire();
        --nchannels;
        continue;
      }
      channels.push_back(c);
      c->open_done->Fire();
    }
    for (size_t i = 0; i < channels.size();) {
      if (Service(*channels[i], progress)) {
        channels.erase(channels.begin() + ptrdiff_t(i));
        --nchannels;
        progress = true;
      } else {
        ++i;
      }
    }
    return progress;
  }

  Error ChannelError(const Channel& c) {
    return Errorf("ssh: channel to {}:{}: {}", c.host, c.port, LastError(ssh));
  }

  // Moves what it can on one channel; true once the channel is freed.
  bool Service(Channel& c, bool& progress) {
    bool close;
    {
      std::lock_guard lk(c.mu);
      close = c.want_close;
      if (!close && c.pending_off == c.pending.size() && !c.wbuf.empty()) {
        c.pending.clear();
        c.pending_off = 0;
        std::swap(c.pending, c.wbuf);
        Channel::Fire(c.writable);
      }
    }
    if (close) {
      // libssh frees it once the server has closed its side too.
      ssh_channel_close(c.ch);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
      return true;
    }
    // Writes, as far as the server's window lets them.
    while (c.pending_off < c.pending.size()) {
      int n = ssh_channel_write(c.ch, c.pending.data() + c.pending_off,
                                uint32_t(std::min<size_t>(c.pending.size() - c.pending_off,
                                                          64 * 1024)));
      if (n == 0 || n == SSH_AGAIN) break;
      if (n < 0) {
        std::lock_guard lk(c.mu);
        c.werr = ChannelError(c);
        c.pending.clear();
        c.pending_off = 0;
        c.wbuf.clear();
        Channel::Fire(c.writable);
        break;
      }
      c.pending_off += size_t(n);
      progress = true;
    }
    bool want_eof;
    {
      std::lock_guard lk(c.mu);
      want_eof = c.want_eof && c.wbuf.empty() && !c.werr;
    }
    if (want_eof && !c.eof_sent && c.pending_off == c.pending.size()) {
      if (ssh_channel_send_eof(c.ch) != SSH_AGAIN) {
        c.eof_sent = true;
        progress = true;
      }
    }
    // Reads, as far as the reader has room.
    while (!c.done_reading) {
      size_t room;
      {
        std::lock_guard lk(c.mu);
        size_t held = c.Buffered() + c.incoming.size();
        room = held >= kChannelReadLimit ? 0 : kChannelReadLimit - held;
        if (room == 0) c.read_blocked = true;
      }
      if (room == 0) break;
      size_t old = c.incoming.size();
      c.incoming.resize(old + std::min<size_t>(room, 64 * 1024));
      int n = ssh_channel_read_nonblocking(c.ch, c.incoming.data() + old,
                                           uint32_t(c.incoming.size() - old), 0);
      c.incoming.resize(old + (n > 0 ? size_t(n) : 0));
      bool eof = n == SSH_EOF || (n == 0 && ssh_channel_is_eof(c.ch));
      if (n == 0 && !eof) break;
      std::lock_guard lk(c.mu);
      if (c.rpos == c.rbuf.size()) {
        c.rbuf.clear();
        c.rpos = 0;
        std::swap(c.rbuf, c.incoming);
      } else {
        c.rbuf.insert(c.rbuf.end(), c.incoming.begin(), c.incoming.end());
      }
      c.incoming.clear();
      if (eof) {
        c.eof = true;
        c.done_reading = true;
      } else if (n < 0) {
        c.rerr = ChannelError(c);
        c.done_reading = true;
      }
      progress = true;
      Channel::Fire(c.readable);
    }
    return false;
  }

  void FailChannels(const Error& err) {
    std::deque<ChannelPtr> waiting;
    {
      std::lock_guard lk(mu);
      waiting.swap(opening);
    }
    for (auto& c : waiting) {
      std::lock_guard lk(c->mu);
      c->opened = true;
      c->open_err = err;
      c->open_done->Fire();
      --nchannels;
    }
    for (auto& c : channels) {
      std::lock_guard lk(c->mu);
      if (!c->rerr && !c->eof) c->rerr = err;
      if (!c->werr) c->werr = err;
      Channel::Fire(c->readable);
      Channel::Fire(c->writable);
    }
    nchannels -= channels.size();
    channels.clear();
  }

  asio::awaitable<void> Pump() {
    Running running{this};
    event = ssh_event_new();
    if (!event || ssh_event_add_session(event, ssh) != SSH_OK) {
      Fail(Error("ssh: cannot watch the session"));
    }
    while (!Ended()) {
      // Handles what came in (channel data, the server's disconnect among
      // it) and flushes what libssh holds back, until nothing moves.
      do {
        Drive();
      } while (Round() && !Ended());
      if (!ssh_is_connected(ssh) || (ssh_get_status(ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        SetCause(Errorf("ssh: {}: {}", server, LastError(ssh)));
        Fail(EndError());
        break;
      }
      if (stream_ended && channels.empty()) {
        Fail(EndError());
        break;
      }
      co_await WaitKick();
    }
    FailChannels(EndError());
    if (on_end) std::exchange(on_end, nullptr)();
  }
};

// ---- channel connections ----

namespace {

class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Client::Session> s, ChannelPtr c, net::Socksaddr local,
              net::Socksaddr remote, asio::any_io_executor ex)
      : s_(std::move(s)),
        c_(std::move(c)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        ex_(ex),
        read_deadline_(ex),
        write_deadline_(ex) {}
  ~ChannelConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      net::EventPtr ev;
      bool kick = false;
      {
        std::lock_guard lk(c_->mu);
        if (c_->want_close) co_return Unexpected(ErrClosed);
        if (size_t avail = c_->Buffered()) {
          size_t n = std::min(avail, buf.size());
          std::memcpy(buf.data(), c_->rbuf.data() + c_->rpos, n);
          c_->rpos += n;
          if (c_->rpos == c_->rbuf.size()) {
            c_->rbuf.clear();
            c_->rpos = 0;
          }
          if (c_->read_blocked && c_->Buffered() <= kChannelReadLimit / 2) {
            c_->read_blocked = false;
            kick = true;
          }
          if (kick) s_->Kick();
          co_return n;
        }
        if (c_->rerr) co_return Unexpected(*c_->rerr);
        if (c_->eof) co_return Unexpected(ErrEOF);
        ev = c_->readable;
      }
      auto dl = read_deadline_.Wait();
      if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
      if (co_await net::WaitAny(ev.get(), dl.get()) == 1) {
        co_return Unexpected(ErrDeadlineExceeded);
      }
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(c_->mu);
        if (c_->want_close) co_return Unexpected(ErrClosed);
        if (c_->werr) co_return Unexpected(*c_->werr);
        if (c_->want_eof) co_return Unexpected(Error("ssh: write after close write"));
        if (c_->wbuf.size() < kChannelWriteLimit) {
          bool was_empty = c_->wbuf.empty();
          c_->wbuf.insert(c_->wbuf.end(), buf.begin(), buf.end());
          if (was_empty) s_->Kick();
          co_return buf.size();
        }
        ev = c_->writable;
      }
      auto dl = write_deadline_.Wait();
      if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
      if (co_await net::WaitAny(ev.get(), dl.get()) == 1) {
        co_return Unexpected(ErrDeadlineExceeded);
      }
    }
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(c_->mu);
      if (c_->want_close) return {};
      c_->want_close = true;
      Channel::Fire(c_->readable);
      Channel::Fire(c_->writable);
    }
    s_->Kick();
    return {};
  }
  Result<void> CloseWrite() override {
    {
      std::lock_guard lk(c_->mu);
      c_->want_eof = true;
    }
    s_->Kick();
    return {};
  }

  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    read_deadline_.Set(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    write_deadline_.Set(d);
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  std::shared_ptr<Client::Session> s_;
  ChannelPtr c_;
  net::Socksaddr local_, remote_;
  asio::any_io_executor ex_;
  net::PipeDeadline read_deadline_, write_deadline_;
};

}  // namespace

// ---- Client ----

Client::Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
Client::~Client() { (void)Close(); }

asio::awaitable<Result<std::shared_ptr<Client>>> Client::Handshake(
    ContextPtr ctx, net::ConnPtr stream, std::shared_ptr<const Config> cfg, std::string server,
    std::function<void()> on_end) {
  InitLibrary();
  auto s = std::make_shared<Session>(stream, cfg, std::move(server), std::move(on_end));
  auto fail = [&](Error e) {
    (void)stream->Close();
    return Unexpected(std::move(e));
  };
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return fail(Errorf("ssh: socketpair: {}", std::strerror(errno)));
  }
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof kPairBuffer);
  }
  s->pair.assign(fds[0]);
  s->ssh = ssh_new();
  if (!s->ssh) {
    ::close(fds[1]);
    co_return fail(Error("ssh: cannot make a session"));
  }
  socket_t fd = fds[1];
  s->ssh_fd = fds[1];
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  ssh_options_set(s->ssh, SSH_OPTIONS_FD, &fd);
  // Nothing from ~/.ssh: the profile entry says all.
  ssh_options_set(s->ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s->ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s->ssh, SSH_OPTIONS_HOST, s->server.substr(0, s->server.rfind(':')).c_str());
  ssh_options_set(s->ssh, SSH_OPTIONS_USER, cfg->user.c_str());
  if (!cfg->host_key_algorithms.empty()) {
    std::string prefs;
    for (const auto& a : cfg->host_key_algorithms) prefs += (prefs.empty() ? "" : ",") + a;
    if (ssh_options_set(s->ssh, SSH_OPTIONS_HOSTKEYS, prefs.c_str()) < 0) {
      co_return fail(Errorf("ssh: host key algorithms {}: {}", prefs, LastError(s->ssh)));
    }
  }
  ssh_set_blocking(s->ssh, 0);

  auto reg = ctx->OnDone([w = std::weak_ptr<Session>(s)] {
    if (auto s = w.lock()) s->Fail(Error("ssh: handshake canceled"));
  });
  s->Spawn(stream->GetExecutor(), &Session::Upload);
  s->Spawn(stream->GetExecutor(), &Session::Download);
  // A member coroutine, not a capturing lambda: g++ 12 destroys a lambda
  // temporary inside a co_await expression twice.
  auto run = asio::co_spawn(s->strand, s->HandshakeOnStrand(), asio::use_awaitable);
  auto r = co_await std::move(run);
  reg.Stop();
  if (!r) {
    if (ctx->Done()) co_return Unexpected(*ctx->Err());
    co_return Unexpected(r.error());
  }
  co_return std::make_shared<Client>(s);
}

asio::awaitable<Result<net::ConnPtr>> Client::Dial(ContextPtr ctx, std::string host,
                                                   uint16_t port) {
  auto c = std::make_shared<Channel>();
  c->host = std::move(host);
  c->port = port;
  {
    std::lock_guard lk(s_->mu);
    if (s_->ended) {
      auto e = s_->end_err.value_or(Error("ssh: connection closed"));
      co_return Unexpected(Wrapf(e, "ssh: {}: {}", s_->server, e.Message()));
    }
    s_->opening.push_back(c);
    ++s_->nchannels;
  }
  s_->Kick();
  auto done = std::make_shared<net::Event>();
  auto reg = ctx->OnDone([done] { done->Fire(); });
  net::EventPtr opened;
  {
    std::lock_guard lk(c->mu);
    opened = c->open_done;
  }
  size_t which = co_await net::WaitAny(opened.get(), done.get());
  reg.Stop();
  if (which == 1) {
    {
      std::lock_guard lk(c->mu);
      // Once open, the strand frees it; still opening, it is freed on arrival.
      c->want_close = true;
    }
    s_->Kick();
    co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  }
  std::lock_guard lk(c->mu);
  if (c->open_err) co_return Unexpected(*c->open_err);
  net::Socksaddr remote = net::Socksaddr::Parse(c->host + ":" + std::to_string(c->port))
                              .value_or(net::Socksaddr::FromFqdn(c->host, c->port));
  co_return std::make_shared<ChannelConn>(s_, c, s_->stream->LocalAddr(), std::move(remote),
                                          s_->stream->GetExecutor());
}

Result<void> Client::Close() {
  s_->Fail(Error("ssh: connection closed"));
  return {};
}

bool Client::Alive() const { return s_->alive; }

size_t Client::Channels() const { return s_->nchannels; }

}  // namespace quarl::ssh
