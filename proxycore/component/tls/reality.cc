#include "proxycore/component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::tls {

namespace asio = boost::asio;
using crypto::Bytes;

namespace internal {

RealityDecoyTiming& DecoyTiming() {
  static RealityDecoyTiming t{std::chrono::milliseconds(15000), [] {
                                thread_local std::minstd_rand rng{std::random_device{}()};
                                return std::chrono::milliseconds(1000 * (5 + rng() % 10));
                              }};
  return t;
}

namespace {
std::mutex roots_mu;
ca::CertPoolPtr roots;
}  // namespace

void SetRealityRoots(ca::CertPoolPtr r) {
  std::lock_guard l(roots_mu);
  roots = std::move(r);
}

std::array<uint8_t, 16> RealityToken(uint64_t unix_seconds,
                                     const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> t{};
  for (int i = 0; i < 8; ++i) t[7 - static_cast<size_t>(i)] = static_cast<uint8_t>(unix_seconds >> (8 * i));
  std::copy(short_id.begin(), short_id.end(), t.begin() + 8);
  t[0] = 1;
  t[1] = 8;
  t[2] = 2;
  return t;
}

}  // namespace internal

namespace {

ca::CertPoolPtr Roots() {
  std::lock_guard l(internal::roots_mu);
  return internal::roots;
}

// One handshake attempt's verifier.
struct RealityVerifier {
  UConn* conn = nullptr;
  std::string serverName;
  crypto::SecretBytes authKey;
  bool verified = false;

  Result<void> VerifyPeerCertificate(const std::vector<std::vector<uint8_t>>& raw) {
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                 conn->NetConn()->RemoteAddr().String(), conn->KeyShareGroup() == 0x11ec);
    if (raw.empty()) return Unexpected(Error("tls: received empty certificates message"));
    const uint8_t* p = raw[0].data();
    ca::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(raw[0].size())), ca::X509Free{});
    if (leaf) {
      EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
      if (pub && EVP_PKEY_id(pub) == EVP_PKEY_ED25519) {
        uint8_t pk[32];
        size_t n = sizeof(pk);
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, leaf.get());
        if (EVP_PKEY_get_raw_public_key(pub, pk, &n) == 1 && n == 32 && sig) {
          Bytes mac = crypto::HMAC(EVP_sha512(), authKey.b, {pk, 32});
          if (ASN1_STRING_length(sig) == 64 &&
              CRYPTO_memcmp(mac.data(), ASN1_STRING_get0_data(sig), 64) == 0) {
            verified = true;
            return {};
          }
        }
      }
    }
    ca::TLSConfig genuine;
    genuine.ServerName = serverName;
    genuine.RootCAs = Roots();
    genuine.Time = [] { return ntp::Now(); };
    auto r = ca::VerifyServerCertificates(genuine, raw);
    if (!r) return Unexpected(r.error());
    return {};
  }
};

asio::awaitable<void> Decoy(std::shared_ptr<UConn> u, std::string server_name, std::string client) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  auto timing = internal::DecoyTiming();
  std::string padding(30 + rng() % 32, '0');
  bool h2 = u->NegotiatedProtocol() == "h2";
  Bytes req;
  auto put = [&](std::string_view s) { req.insert(req.end(), s.begin(), s.end()); };
  if (h2) {
    // Preface, empty SETTINGS, and one HEADERS frame of literal fields.
    put("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    req.insert(req.end(), {0, 0, 0, 4, 0, 0, 0, 0, 0});
    Bytes block;
    auto field = [&](std::string_view name, std::string_view value) {
      block.push_back(0);  // literal without indexing, new name
      block.push_back(static_cast<uint8_t>(name.size()));
      block.insert(block.end(), name.begin(), name.end());
      if (value.size() < 127) {
        block.push_back(static_cast<uint8_t>(value.size()));
      } else {
        block.push_back(127);
        size_t v = value.size() - 127;
        while (v >= 128) {
          block.push_back(static_cast<uint8_t>(v % 128 + 128));
          v /= 128;
        }
        block.push_back(static_cast<uint8_t>(v));
      }
      block.insert(block.end(), value.begin(), value.end());
    };
    field(":method", "GET");
    field(":scheme", "https");
    field(":authority", server_name);
    field(":path", "/");
    field("user-agent", client);
    field("cookie", "padding=" + padding);
    req.insert(req.end(), {static_cast<uint8_t>(block.size() >> 16),
                           static_cast<uint8_t>(block.size() >> 8),
                           static_cast<uint8_t>(block.size()), 1, 0x05, 0, 0, 0, 1});
    req.insert(req.end(), block.begin(), block.end());
  } else {
    put("GET / HTTP/1.1\r\nHost: " + server_name + "\r\nUser-Agent: " + client +
        "\r\nCookie: padding=" + padding + "\r\n\r\n");
  }
  auto close = [&] { (void)u->Close(); };
  if (!co_await u->Write(req)) co_return close();
  // Wait for the answer head, but not for ever.
  (void)u->SetReadDeadline(net::Clock::now() + timing.head_limit);
  std::string in;
  std::array<uint8_t, 4096> buf;
  bool head = false;
  while (!head) {
    auto n = co_await u->Read(buf);
    if (!n) co_return close();
    in.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (h2) {
      // Any HEADERS frame of stream 1.
      size_t off = 0;
      while (in.size() - off >= 9) {
        size_t len = static_cast<uint8_t>(in[off]) << 16 | static_cast<uint8_t>(in[off + 1]) << 8 |
                     static_cast<uint8_t>(in[off + 2]);
        uint8_t type = static_cast<uint8_t>(in[off + 3]);
        uint32_t stream = (static_cast<uint8_t>(in[off + 5]) & 0x7f) << 24 |
                          static_cast<uint8_t>(in[off + 6]) << 16 |
                          static_cast<uint8_t>(in[off + 7]) << 8 | static_cast<uint8_t>(in[off + 8]);
        if (type == 1 && stream == 1) head = true;
        if (in.size() - off - 9 < len) break;
        off += 9 + len;
      }
      in.erase(0, off);
    } else {
      head = in.find("\r\n\r\n") != std::string::npos;
      if (in.size() > 65536) in.erase(0, in.size() - 4);
    }
  }
  (void)u->SetReadDeadline(net::Deadline{});
  asio::steady_timer t(u->GetExecutor());
  t.expires_after(timing.hold ? timing.hold() : std::chrono::milliseconds(5000));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  close();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<UConn>>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn,
                                                               ClientHelloID id,
                                                               std::string server_name,
                                                               const RealityConfig& cfg) {
  for (int attempt = 0;; ++attempt) {
    auto verifier = std::make_shared<RealityVerifier>();
    verifier->serverName = server_name;
    auto tls = std::make_shared<ca::TLSConfig>();
    tls->ServerName = server_name;
    tls->Time = [] { return ntp::Now(); };
    tls->InsecureSkipVerify = true;
    tls->VerifyPeerCertificate = [verifier](const std::vector<std::vector<uint8_t>>& raw) {
      return verifier->VerifyPeerCertificate(raw);
    };
    ClientHelloID use = id;
    if (!cfg.SupportX25519MLKEM768 && use == HelloChromeDefault) use = HelloChrome120;
    UTLSConfig ucfg = UConfig(tls);
    ucfg.AcceptEd25519 = true;
    auto u = UClient(conn, ucfg, use);
    if (!u) co_return Unexpected(u.error());
    verifier->conn = u->get();
    if (auto r = (*u)->BuildHandshakeState(); !r) co_return Unexpected(r.error());
    Hello* hello = (*u)->GetHello();
    std::array<uint8_t, 32> zero{};
    if (!hello->PatchSessionID(zero)) {
      co_return Unexpected(Error("REALITY: the hello has no 32-byte session id"));
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch());
    auto token = internal::RealityToken(static_cast<uint64_t>(secs.count()), cfg.ShortID);

    const auto& shares = hello->KeyShares();
    if (shares.empty()) {
      if (attempt <= 2) continue;
      co_return Unexpected(Error("nil keyShareKeys"));
    }
    const crypto::KeyShare* ecdhe = nullptr;
    for (const auto& k : shares) {
      if (!crypto::IsHybrid(k.group) && k.key) {
        ecdhe = &k;
        break;
      }
    }
    if (!ecdhe) {
      for (const auto& k : shares) {
        if (crypto::IsHybrid(k.group) && k.key) ecdhe = &k;
      }
    }
    if (!ecdhe) {
      if (attempt <= 2) continue;
      co_return Unexpected(Error("nil ecdheKey"));
    }
    if (EVP_PKEY_id(ecdhe->key.get()) != EVP_PKEY_X25519) {
      co_return Unexpected(Error("REALITY: the key share is not an X25519 key"));
    }
    crypto::KeyShare x;
    x.group = crypto::kX25519;
    EVP_PKEY_up_ref(ecdhe->key.get());
    x.key.reset(ecdhe->key.get());
    auto shared = crypto::SharedSecret(x, cfg.PublicKey);
    if (!shared) co_return Unexpected(shared.error());
    if (shared->empty()) co_return Unexpected(Error("nil auth_key"));
    verifier->authKey.b = std::move(*shared);
    const Bytes& random = hello->Random();
    auto derived = crypto::HKDFExpand(
        EVP_sha256(),
        crypto::HKDFExtract(EVP_sha256(), std::span(random).first(20), verifier->authKey.b),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("REALITY"), 7),
        verifier->authKey.b.size());
    crypto::Wipe(verifier->authKey.b);
    verifier->authKey.b = std::move(derived);

    crypto::AeadCipher gcm(crypto::Aead::kAES256GCM, verifier->authKey.b);
    Bytes sealed;
    Bytes aad = hello->Message();
    if (!gcm.ok() || !gcm.Seal(std::span(random).subspan(20), aad, token, sealed) ||
        sealed.size() != 32) {
      co_return Unexpected(Error("REALITY: sealing the session id failed"));
    }
    hello->PatchSessionID(sealed);

    if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
    log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "AES-256-GCM");
    if (verifier->verified) co_return *u;
    asio::co_spawn((*u)->GetExecutor(), Decoy(*u, server_name, use.Client), asio::detached);
    co_return Unexpected(Error("REALITY authentication failed"));
  }
}

}  // namespace quarl::tls
