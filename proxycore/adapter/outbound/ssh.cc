#include "proxycore/adapter/outbound/ssh.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proxycore/common/path/path.h"

namespace quarl::outbound {

const structure::Record<SshOption>& SshOption::Fields() {
  using O = SshOption;
  static const auto r =
      structure::Record<O>("SshOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("UserName", &O::UserName, R"(proxy:"username")")
          .Field("Password", &O::Password, R"(proxy:"password,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("PrivateKeyPassphrase", &O::PrivateKeyPassphrase,
                 R"(proxy:"private-key-passphrase,omitempty")")
          .Field("HostKey", &O::HostKey, R"(proxy:"host-key,omitempty")")
          .Field("HostKeyAlgorithms", &O::HostKeyAlgorithms,
                 R"(proxy:"host-key-algorithms,omitempty")");
  return r;
}

namespace {

// The key itself, or the file it names under the home directory.
Result<std::string> KeyText(const std::string& key) {
  if (key.find("PRIVATE KEY") != std::string::npos) return key;
  auto& paths = constant::Path();
  std::string file = paths.Resolve(key);
  if (!paths.IsSafePath(file)) return Unexpected(paths.ErrNotSafePath(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", file, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Errorf("read {}: {}", file, std::strerror(errno)));
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  SshOption o = option;
  std::string addr = JoinAddr(o.Server, o.Port);
  auto cfg = std::make_shared<ssh::Config>();
  cfg->user = o.UserName;
  if (auto r = ssh::CheckHostKeyAlgorithms(o.HostKeyAlgorithms); !r) return Unexpected(r.error());
  cfg->host_key_algorithms = o.HostKeyAlgorithms;
  if (!o.PrivateKey.empty()) {
    auto text = KeyText(o.PrivateKey);
    if (!text) return Unexpected(text.error());
    auto key = ssh::ParsePrivateKey(*text, o.PrivateKeyPassphrase);
    if (!key) return Unexpected(key.error());
    cfg->key = *key;
  }
  cfg->password = o.Password;
  if (!o.HostKey.empty()) {
    std::vector<ssh::PublicKey> keys;
    for (const auto& line : o.HostKey) {
      auto k = ssh::ParseAuthorizedKey(line);
      if (!k) return Unexpected(Wrapf(k.error(), "parse host key :{}", k.error().Message()));
      keys.push_back(std::move(*k));
    }
    cfg->host_key_check = [keys](const ssh::PublicKey& key) -> Result<void> {
      for (const auto& k : keys) {
        if (k.base64 == key.base64) return {};
      }
      return Unexpected(Errorf("host key mismatch, server send :{} {}", key.type, key.base64));
    };
  } else {
    // No key listed: the first key seen for the server is remembered and a
    // different one refused later, as an SSH client does.
    cfg->host_key_check = [addr](const ssh::PublicKey& key) -> Result<void> {
      return ssh::CheckKnownHost(constant::Path().Resolve(kSshKnownHostsFile), addr, key);
    };
  }
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kSsh, false, o.Basic);
  base.TFO = false;
  base.MPTCP = false;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Ssh>(std::move(base), std::move(d), std::move(o), std::move(cfg));
}

Ssh::Ssh(BaseOption base, std::shared_ptr<constant::Dialer> d, SshOption opt,
         std::shared_ptr<ssh::Config> config)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), config_(std::move(config)) {}

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

std::shared_ptr<ssh::Client> Ssh::client() const {
  std::lock_guard lk(current_->mu);
  return current_->client;
}

Result<void> Ssh::Close() {
  std::shared_ptr<ssh::Client> c;
  {
    std::lock_guard lk(current_->mu);
    c = std::move(current_->client);
  }
  if (c) return c->Close();
  return {};
}

asio::awaitable<Result<std::shared_ptr<ssh::Client>>> Ssh::Connect(ContextPtr ctx) {
  co_await connect_mu_.Lock();
  net::AsyncLock::Guard guard{connect_mu_};
  {
    std::lock_guard lk(current_->mu);
    if (current_->client && current_->client->Alive()) co_return current_->client;
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  // The watcher: once the connection ends it is forgotten, unless a newer
  // one has taken its place.
  auto on_end = [w = std::weak_ptr<Current>(current_)] {
    auto cur = w.lock();
    if (!cur) return;
    std::shared_ptr<ssh::Client> old;
    std::lock_guard lk(cur->mu);
    if (cur->client && !cur->client->Alive()) old = std::move(cur->client);
  };
  auto cl = co_await ssh::Client::Handshake(ctx, *c, config_, Addr(), std::move(on_end));
  if (!cl) co_return Unexpected(cl.error());
  std::lock_guard lk(current_->mu);
  current_->client = *cl;
  co_return *cl;
}

asio::awaitable<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx,
                                                            constant::MetadataPtr m) {
  auto cl = co_await Connect(ctx);
  if (!cl) co_return Unexpected(cl.error());
  auto c = co_await (*cl)->Dial(ctx, m->String(), m->DstPort);
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(*c, *this);
}

}  // namespace quarl::outbound
