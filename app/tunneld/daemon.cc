#include "app/tunneld/daemon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quarl::tunneld {
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

void Log(std::string_view line) {
  std::fprintf(stderr, "[tunneld] %.*s\n", static_cast<int>(line.size()), line.data());
}

struct Daemon::Conn {
  explicit Conn(stream::socket s) : socket(std::move(s)) {}
  stream::socket socket;
  Subject peer;
  std::deque<std::string> out;
  bool writing = false;
  bool closing = false;  // close once the queued lines are written
  bool subscribed = false;
  std::optional<std::string> pending_check;  // an authorisation wait's cancel id
};

Daemon::Daemon(asio::any_io_executor ex, DaemonOptions options, Authorizer& auth, TunnelRunner& runner)
    : ex_(std::move(ex)), options_(std::move(options)), auth_(auth), runner_(runner),
      alive_(std::make_shared<bool>(true)) {
  std::weak_ptr<bool> alive = alive_;
  runner_.on_failure = [this, alive, ex = ex_](std::string text) {
    asio::post(ex, [this, alive, text = std::move(text)]() mutable {
      if (alive.lock()) TunnelFailed(std::move(text));
    });
  };
}

Daemon::~Daemon() {
  *alive_ = false;
  runner_.on_failure = nullptr;
  for (const auto& c : conns_) {
    if (c->pending_check) auth_.Cancel(*c->pending_check);
    boost::system::error_code ec;
    c->socket.close(ec);
  }
}

bool Daemon::Listen(int fd) {
  std::error_code fec;
  fs::create_directories(options_.state_dir, fec);
  ::chmod(options_.state_dir.c_str(), 0700);
  acceptor_ = std::make_unique<stream::acceptor>(ex_);
  boost::system::error_code ec;
  if (fd >= 0) {
    acceptor_->assign(stream(), fd, ec);
  } else {
    fs::path p(options_.socket_path);
    fs::create_directories(p.parent_path(), fec);
    ::unlink(p.c_str());
    acceptor_->open(stream(), ec);
    if (!ec) acceptor_->bind(stream::endpoint(p.string()), ec);
    // Everyone may connect: each request is checked against the caller.
    if (!ec) ::chmod(p.c_str(), 0666);
    if (!ec) acceptor_->listen(16, ec);
  }
  if (ec) {
    error_ = options_.socket_path + ": " + ec.message();
    return false;
  }
  asio::co_spawn(ex_, Accept(), asio::detached);
  return true;
}

asio::awaitable<void> Daemon::Accept() {
  auto alive = alive_;
  for (;;) {
    auto [ec, s] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!*alive) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    auto c = std::make_shared<Conn>(std::move(s));
    c->peer = {cred.pid, ProcessStartTime(cred.pid), cred.uid};
    conns_.insert(c);
    asio::co_spawn(ex_, Serve(c), asio::detached);
  }
}

void Daemon::Send(const std::shared_ptr<Conn>& c, std::string line) {
  if (!c->socket.is_open()) return;
  c->out.push_back(std::move(line));
  if (c->writing) return;
  c->writing = true;
  asio::co_spawn(
      ex_,
      [c]() -> asio::awaitable<void> {
        while (!c->out.empty()) {
          std::string s = std::move(c->out.front());
          c->out.pop_front();
          auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(s),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) {
            c->out.clear();
            break;
          }
        }
        c->writing = false;
        if (c->closing) {
          boost::system::error_code ec;
          c->socket.shutdown(stream::socket::shutdown_send, ec);
        }
      },
      asio::detached);
}

asio::awaitable<void> Daemon::Serve(std::shared_ptr<Conn> c) {
  auto alive = alive_;
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(buf, kMaxRequestBytes + 1),
                                                   '\n', asio::as_tuple(asio::use_awaitable));
    if (!*alive) co_return;
    if (ec) {
      if (ec == asio::error::not_found) {
        c->closing = true;
        Send(c, ErrorLine(std::nullopt, "request: too large"));
      }
      break;
    }
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    auto r = ParseRequest(line);
    if (!r) {
      Log("uid " + std::to_string(c->peer.uid) + ": refused a malformed request");
      c->closing = true;
      Send(c, ErrorLine(std::nullopt, r.error()));
      break;
    }
    // Start and stop may wait for the user's password: they run beside the
    // reader, so that the same caller can still cancel the wait.
    if (r->op == Op::kStart || r->op == Op::kStop) {
      asio::co_spawn(ex_, Handle(c, std::move(*r)), asio::detached);
    } else {
      co_await Handle(c, std::move(*r));
      if (!*alive) co_return;
    }
  }
  if (!*alive) co_return;
  if (c->pending_check) auth_.Cancel(*c->pending_check);
  if (c->closing) {
    // Closing while the caller's bytes are still unread would reset the
    // connection and could drop the error line: read and discard for a short
    // while so that the caller gets it.
    asio::steady_timer limit(ex_);
    limit.expires_after(std::chrono::seconds(2));
    limit.async_wait([c](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) c->socket.close(ignored);
    });
    std::vector<char> scratch(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (!*alive) co_return;
    limit.cancel();
  }
  boost::system::error_code ec;
  c->socket.close(ec);
  conns_.erase(c);
}

int Daemon::StatusFor(uid_t uid) const {
  if (owner_ && (*owner_ == uid)) return status_;
  return LoadRecord(uid) ? kDisconnected : kInvalid;
}

void Daemon::SetStatus(int status) {
  if (status == status_) return;
  status_ = status;
  Log("status -> " + std::to_string(status));
  for (const auto& c : conns_) {
    if (!c->subscribed) continue;
    if (c->peer.uid == 0 || (owner_ && *owner_ == c->peer.uid)) Send(c, StatusEvent(status));
  }
}

void Daemon::TunnelFailed(std::string text) {
  if (!owner_ || status_ == kDisconnected) return;
  Log("tunnel went down by itself");
  last_error_[*owner_] = std::move(text);
  SetStatus(kDisconnected);
  owner_.reset();
}

asio::awaitable<void> Daemon::Handle(std::shared_ptr<Conn> c, Request r) {
  uid_t caller = c->peer.uid;
  uid_t target = caller;
  if (r.uid && *r.uid != caller) {
    if (caller != 0) {
      Send(c, ErrorLine(r.id, "not permitted: another user's configuration"));
      co_return;
    }
    target = *r.uid;
  }
  // Root without a uid acts on the tunnel whoever runs it.
  uid_t tunnel_target = (caller == 0 && !r.uid && owner_) ? *owner_ : target;
  switch (r.op) {
    case Op::kStatus:
      c->subscribed = true;
      Send(c, StatusLine(r.id, StatusFor(tunnel_target)));
      break;
    case Op::kLoadConfig:
      Send(c, RecordLine(r.id, LoadRecord(target)));
      break;
    case Op::kSaveConfig:
      if (!SaveRecord(target, r.record)) {
        Send(c, ErrorLine(r.id, "could not save the VPN configuration"));
      } else {
        Log("uid " + std::to_string(target) + ": configuration saved");
        Send(c, OkLine(r.id));
      }
      break;
    case Op::kRemoveConfig:
      if (owner_ && *owner_ == target) {
        Send(c, ErrorLine(r.id, "the tunnel is running: stop it first"));
      } else {
        RemoveRecord(target);
        last_error_.erase(target);
        Log("uid " + std::to_string(target) + ": configuration removed");
        Send(c, OkLine(r.id));
      }
      break;
    case Op::kStart:
      co_await HandleStart(c, std::move(r), target);
      break;
    case Op::kStop:
      co_await HandleStop(c, std::move(r), tunnel_target);
      break;
    case Op::kCancelApproval:
      if (c->pending_check) auth_.Cancel(*c->pending_check);
      Send(c, OkLine(r.id));
      break;
    case Op::kMessage: {
      if (!owner_ || *owner_ != tunnel_target || status_ != kConnected) {
        Send(c, OkLine(r.id, "reply", ""));
        break;
      }
      auto alive = alive_;
      std::string reply = co_await runner_.Message(std::move(r.text));
      if (!*alive) co_return;
      Send(c, OkLine(r.id, "reply", reply));
      break;
    }
    case Op::kLastError: {
      auto it = last_error_.find(tunnel_target);
      if (it == last_error_.end()) Send(c, ErrorLine(r.id, "no disconnect error"));
      else Send(c, OkLine(r.id, "lastError", it->second));
      break;
    }
  }
}

asio::awaitable<std::optional<std::string>> Daemon::Authorize(std::shared_ptr<Conn> c) {
  if (c->peer.uid == 0 && options_.trust_root) co_return std::nullopt;
  if (c->pending_check) co_return std::string("another authorization of this caller is pending");
  auto ask = [this, c](bool interactive) -> asio::awaitable<AuthOutcome> {
    std::string id = "kelo-" + std::to_string(::getpid()) + "-" + std::to_string(++next_check_);
    c->pending_check = id;
    auto ex = ex_;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(AuthOutcome)>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auth_.Check(c->peer, interactive, id, [ex, h](AuthOutcome o) {
            asio::post(ex, [h, o = std::move(o)]() mutable { (*h)(std::move(o)); });
          });
        },
        asio::use_awaitable);
    c->pending_check.reset();
    co_return outcome;
  };
  auto alive = alive_;
  AuthOutcome o = co_await ask(false);
  if (!*alive) co_return std::string("stopped");
  if (o.kind == AuthOutcome::kChallenge) {
    Send(c, ApprovalEvent(true));
    o = co_await ask(true);
    if (!*alive) co_return std::string("stopped");
    Send(c, ApprovalEvent(false));
  }
  switch (o.kind) {
    case AuthOutcome::kGranted:
      co_return std::nullopt;
    case AuthOutcome::kCancelled:
      co_return std::string("cancelled");
    case AuthOutcome::kChallenge:
    case AuthOutcome::kDenied:
      break;
  }
  co_return o.text.empty() ? std::string("Not authorized to control the VPN tunnel") : o.text;
}

asio::awaitable<void> Daemon::HandleStart(std::shared_ptr<Conn> c, Request r, uid_t target) {
  auto alive = alive_;
  auto record = LoadRecord(target);
  if (!record) {
    Send(c, ErrorLine(r.id, "no VPN configuration is saved"));
    co_return;
  }
  if (!record->enabled) {
    Send(c, ErrorLine(r.id, "the VPN configuration is disabled"));
    co_return;
  }
  if (owner_ && *owner_ != target) {
    Send(c, ErrorLine(r.id, "the tunnel is in use by another user"));
    co_return;
  }
  auto denied = co_await Authorize(c);
  if (!*alive) co_return;
  if (denied) {
    Log("uid " + std::to_string(c->peer.uid) + ": start refused");
    Send(c, ErrorLine(r.id, *denied, *denied == "cancelled" ? "cancelled" : "refused"));
    co_return;
  }
  // Checked again: the state may have moved while polkit asked the user.
  if (owner_ && *owner_ != target) {
    Send(c, ErrorLine(r.id, "the tunnel is in use by another user"));
    co_return;
  }
  if (changing_ || status_ != kDisconnected) {
    Send(c, ErrorLine(r.id, status_ == kConnected ? "the tunnel is already running"
                                                  : "the tunnel is changing state"));
    co_return;
  }
  changing_ = true;
  owner_ = target;
  last_error_.erase(target);
  Log("uid " + std::to_string(target) + ": starting the tunnel");
  SetStatus(kConnecting);
  std::string failure = co_await runner_.Start(target, std::move(r.options));
  if (!*alive) co_return;
  changing_ = false;
  if (!failure.empty()) {
    Log("uid " + std::to_string(target) + ": start failed");
    last_error_[target] = failure;
    SetStatus(kDisconnected);
    owner_.reset();
    Send(c, ErrorLine(r.id, failure));
    co_return;
  }
  SetStatus(kConnected);
  Send(c, OkLine(r.id));
}

asio::awaitable<void> Daemon::HandleStop(std::shared_ptr<Conn> c, Request r, uid_t target) {
  auto alive = alive_;
  if (!owner_) {
    Send(c, OkLine(r.id));
    co_return;
  }
  if (*owner_ != target) {
    Send(c, ErrorLine(r.id, "not permitted: the tunnel belongs to another user"));
    co_return;
  }
  auto denied = co_await Authorize(c);
  if (!*alive) co_return;
  if (denied) {
    Log("uid " + std::to_string(c->peer.uid) + ": stop refused");
    Send(c, ErrorLine(r.id, *denied, *denied == "cancelled" ? "cancelled" : "refused"));
    co_return;
  }
  if (!owner_ || *owner_ != target || status_ == kDisconnecting) {
    Send(c, OkLine(r.id));
    co_return;
  }
  if (changing_) {
    Send(c, ErrorLine(r.id, "the tunnel is changing state"));
    co_return;
  }
  changing_ = true;
  Log("uid " + std::to_string(target) + ": stopping the tunnel");
  SetStatus(kDisconnecting);
  co_await runner_.Stop();
  if (!*alive) co_return;
  changing_ = false;
  last_error_.erase(target);
  SetStatus(kDisconnected);
  owner_.reset();
  Send(c, OkLine(r.id));
}

asio::awaitable<void> Daemon::Shutdown() {
  if (!owner_) co_return;
  auto alive = alive_;
  co_await runner_.Stop();
  if (!*alive) co_return;
  SetStatus(kDisconnected);
  owner_.reset();
}

std::string Daemon::RecordPath(uid_t uid) const {
  return (fs::path(options_.state_dir) / ("vpn-" + std::to_string(uid) + ".json")).string();
}

std::optional<ConfigRecord> Daemon::LoadRecord(uid_t uid) const {
  std::ifstream in(RecordPath(uid), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return RecordFromText(text);
}

bool Daemon::SaveRecord(uid_t uid, const ConfigRecord& r) const {
  std::string path = RecordPath(uid), tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text = RecordText(r);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // No fsync: it can stall every caller for seconds on a busy disk, and a
  // record lost to a power cut is simply created again by the next connect.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Daemon::RemoveRecord(uid_t uid) const { return ::unlink(RecordPath(uid).c_str()) == 0; }

}  // namespace quarl::tunneld
