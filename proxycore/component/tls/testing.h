// Helpers for the tests and fuzzers of the fingerprinting TLS client: a
// self-signed RSA certificate, a base for scripted peers and the fuzzers'
// handshake run.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/uclient.h"

namespace quarl::tls::testing {

namespace asio = boost::asio;

// A self-signed RSA certificate for "localhost" (its own root).
inline ca::testing::Issued SelfSignedRSA(long serial) {
  ca::testing::Issued out;
  out.key = ca::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), ca::PKeyFree{});
  out.cert = ca::X509Ptr(X509_new(), ca::X509Free{});
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, out.key.get());
  ca::testing::AddExt(x, x, NID_subject_alt_name, "DNS:localhost");
  X509_sign(x, out.key.get(), EVP_sha256());
  return out;
}

// A peer played from a script: no addresses, deadlines that never fire,
// closing does nothing. Subclasses give Read and Write.
class ScriptedConn : public net::Conn {
 public:
  explicit ScriptedConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

// The client's handshake with hello `id` against `conn` (any server
// certificate taken, to reach what follows it), run to its end on `io`;
// a handshake that does not end traps.
inline void HandshakeMustEnd(asio::io_context& io, net::ConnPtr conn, ClientHelloID id) {
  bool done = false;
  auto run = [](net::ConnPtr conn, ClientHelloID id, bool* done) -> asio::awaitable<void> {
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = "example.com";
    cfg->InsecureSkipVerify = true;  // reach what follows the certificate
    auto u = UClient(conn, UConfig(cfg), id);
    if (u) (void)co_await (*u)->Handshake(Background());
    *done = true;
  };
  asio::co_spawn(io, run(std::move(conn), std::move(id), &done), asio::detached);
  io.run();
  if (!done) __builtin_trap();
}

}  // namespace quarl::tls::testing
