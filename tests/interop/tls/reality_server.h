// A test-only REALITY server: a small TLS 1.3 server (X25519, AES-128-GCM)
// on a blocking socket that reads the client's hello raw, opens the session
// id token with its own X25519 key, and answers either with an Ed25519
// certificate whose signature field is HMAC-SHA512(auth key, public key)
// (optionally with one byte flipped) or with a given genuine certificate.
// After the handshake it echoes one record, or answers an HTTP request head
// and reports when the client closes. It can answer the client's
// X25519Kyber768Draft00 share instead of its X25519 one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/kyber.h"

namespace quarl::tls::testing {

using crypto::Bytes;

struct RealityServerResult {
  bool hello_ok = false;
  bool token_opened = false;
  std::array<uint8_t, 16> token{};
  bool offered_hybrid = false;  // an X25519MLKEM768 key share was sent
  uint16_t group = 0;           // the key-share group answered
  std::string request;          // the decoy request head, if any
  std::chrono::steady_clock::duration closed_after{};  // from the answer head to EOF
  bool saw_eof = false;
};

class RealityServer {
 public:
  enum class Mode { kReality, kFlipped, kGenuine };
  // The application-data side of an authenticated connection, for a test
  // that plays a protocol over it (blocking).
  class Session {
   public:
    // The next application-data record's content; nothing at the end.
    std::optional<Bytes> Read() {
      for (;;) {
        uint8_t type = 0;
        auto d = srv_->Open(*static_cast<Keys*>(rd_), type);
        if (!d) return std::nullopt;
        if (type == 23) return d;
      }
    }
    // One sealed application-data record, as bytes for WriteRaw.
    Bytes Seal(const Bytes& data) {
      Bytes out;
      srv_->SealTo(*static_cast<Keys*>(wr_), 23, data, out);
      return out;
    }
    void WriteRaw(const Bytes& b) { srv_->WriteAll(b); }
    bool ReadRaw(uint8_t* p, size_t n) { return srv_->ReadN(p, n); }

   private:
    friend class RealityServer;
    RealityServer* srv_ = nullptr;
    void* rd_ = nullptr;  // Keys
    void* wr_ = nullptr;
  };
  // Every member has an initializer, so designated initializers may leave any out.
  struct Options {
    Mode mode = Mode::kReality;
    const ca::testing::Issued* genuine = nullptr;  // for kGenuine
    bool answer_head = true;                        // kGenuine: answer the decoy
    uint16_t group = crypto::kX25519;               // or kX25519Kyber768Draft00
    // kReality: runs after the handshake instead of the one-record echo.
    std::function<void(Session&)> serve{};
  };

  RealityServer() {
    auto k = crypto::NewKeyShare(crypto::kX25519);
    key_ = std::move(*k);
  }
  std::array<uint8_t, 32> PublicKey() const {
    std::array<uint8_t, 32> a;
    std::copy(key_.pub.begin(), key_.pub.end(), a.begin());
    return a;
  }

  // Serves one connection on `fd` (blocking), then closes it.
  RealityServerResult Serve(int fd, const Options& o) {
    RealityServerResult res;
    fd_ = fd;
    Run(o, res);
    ::close(fd_);
    return res;
  }

 private:
  bool ReadN(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool ReadRecord(uint8_t& type, Bytes& body) {
    uint8_t h[5];
    if (!ReadN(h, 5)) return false;
    type = h[0];
    body.resize(static_cast<size_t>(h[3] << 8 | h[4]));
    return ReadN(body.data(), body.size());
  }
  void WriteAll(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t r = ::write(fd_, b.data() + off, b.size() - off);
      if (r <= 0) return;
      off += static_cast<size_t>(r);
    }
  }
  static void Put16(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  static void Put24(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    Put16(b, v);
  }
  static Bytes Msg(uint8_t type, const Bytes& body) {
    Bytes m = {type};
    m.reserve(4 + body.size());
    Put24(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }
  struct Keys {
    Bytes key, iv;
    uint64_t seq = 0;
  };
  static Keys Traffic(const Bytes& secret) {
    return {crypto::ExpandLabel(EVP_sha256(), secret, "key", {}, 16),
            crypto::ExpandLabel(EVP_sha256(), secret, "iv", {}, 12), 0};
  }
  static Bytes Nonce(const Keys& k) {
    Bytes n = k.iv;
    for (int i = 0; i < 8; ++i) n[11 - static_cast<size_t>(i)] ^= static_cast<uint8_t>(k.seq >> (8 * i));
    return n;
  }
  void Seal(Keys& k, uint8_t type, const Bytes& data) {
    Bytes rec;
    SealTo(k, type, data, rec);
    WriteAll(rec);
  }
  // Appends the sealed record to `out`.
  void SealTo(Keys& k, uint8_t type, const Bytes& data, Bytes& out) {
    Bytes inner = data;
    inner.push_back(type);
    Bytes rec = {23, 3, 3};
    Put16(rec, inner.size() + 16);
    Bytes aad = rec;
    crypto::AeadCipher c(crypto::Aead::kAES128GCM, k.key);
    c.Seal(Nonce(k), aad, inner, rec);
    ++k.seq;
    out.insert(out.end(), rec.begin(), rec.end());
  }
  // The next protected record's content (CCS skipped), or none.
  std::optional<Bytes> Open(Keys& k, uint8_t& type) {
    for (;;) {
      Bytes body;
      uint8_t t;
      if (!ReadRecord(t, body)) return std::nullopt;
      if (t == 20) continue;
      Bytes aad = {23, 3, 3};
      Put16(aad, body.size());
      Bytes out;
      crypto::AeadCipher c(crypto::Aead::kAES128GCM, k.key);
      if (!c.Open(Nonce(k), aad, body, out)) return std::nullopt;
      ++k.seq;
      while (!out.empty() && out.back() == 0) out.pop_back();
      if (out.empty()) return std::nullopt;
      type = out.back();
      out.pop_back();
      return out;
    }
  }

  static ca::testing::Issued RealityCert(const Bytes& auth_key, bool flip) {
    ca::testing::Issued out;
    out.key = ca::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), ca::PKeyFree{});
    out.cert = ca::X509Ptr(X509_new(), ca::X509Free{});
    X509* x = out.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, out.key.get());
    X509_sign(x, out.key.get(), nullptr);
    uint8_t pk[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(out.key.get(), pk, &n);
    Bytes mac = crypto::HMAC(EVP_sha512(), auth_key, {pk, 32});
    if (flip) mac[5] ^= 0x40;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac.data(), 64);
    return out;
  }

  void Run(const Options& o, RealityServerResult& res) {
    uint8_t type;
    Bytes ch;
    if (!ReadRecord(type, ch) || type != 22 || ch.size() < 72 || ch[0] != 1 || ch[38] != 32) return;
    Bytes random(ch.begin() + 6, ch.begin() + 38), sid(ch.begin() + 39, ch.begin() + 71);
    // Extensions: skip suites and compression.
    size_t p = 71;
    size_t suites = static_cast<size_t>(ch[p] << 8 | ch[p + 1]);
    p += 2 + suites;
    p += 1 + ch[p];
    size_t ext_end = p + 2 + static_cast<size_t>(ch[p] << 8 | ch[p + 1]);
    p += 2;
    Bytes client_x25519, client_kyber;
    while (p + 4 <= ext_end) {
      size_t t = static_cast<size_t>(ch[p] << 8 | ch[p + 1]);
      size_t l = static_cast<size_t>(ch[p + 2] << 8 | ch[p + 3]);
      size_t d = p + 4;
      if (t == 0x0033) {
        size_t q = d + 2;
        while (q + 4 <= d + l) {
          size_t g = static_cast<size_t>(ch[q] << 8 | ch[q + 1]);
          size_t kl = static_cast<size_t>(ch[q + 2] << 8 | ch[q + 3]);
          if (g == 0x001d) client_x25519.assign(ch.begin() + static_cast<long>(q + 4), ch.begin() + static_cast<long>(q + 4 + kl));
          if (g == 0x11ec) res.offered_hybrid = true;
          if (g == 0x6399) client_kyber.assign(ch.begin() + static_cast<long>(q + 4), ch.begin() + static_cast<long>(q + 4 + kl));
          q += 4 + kl;
        }
      }
      p = d + l;
    }
    if (client_x25519.size() != 32) return;
    res.hello_ok = true;
    Bytes hello_msg = ch;  // the record holds exactly the hello

    // The token: AES-256-GCM under HKDF(ECDH, random[0:20], "REALITY").
    auto shared = crypto::SharedSecret(key_, client_x25519);
    if (!shared) return;
    Bytes auth = crypto::HKDFExpand(
        EVP_sha256(), crypto::HKDFExtract(EVP_sha256(), {random.data(), 20}, *shared),
        {reinterpret_cast<const uint8_t*>("REALITY"), 7}, 32);
    Bytes aad = hello_msg;
    std::fill(aad.begin() + 39, aad.begin() + 71, 0);
    Bytes plain;
    crypto::AeadCipher gcm(crypto::Aead::kAES256GCM, auth);
    if (gcm.Open({random.data() + 20, 12}, aad, sid, plain) && plain.size() == 16) {
      res.token_opened = true;
      std::copy(plain.begin(), plain.end(), res.token.begin());
    }

    // ServerHello with a fresh X25519 share, or X25519 then a Kyber
    // ciphertext for the client's hybrid share.
    auto mine = crypto::NewKeyShare(crypto::kX25519);
    Bytes server_share = mine->pub;
    auto ecdhe = crypto::SharedSecret(*mine, client_x25519);
    res.group = crypto::kX25519;
    if (o.group == crypto::kX25519Kyber768Draft00) {
      if (client_kyber.size() != 32 + kyber::kPublicKeySize) return;
      ecdhe = crypto::SharedSecret(*mine, std::span(client_kyber).first(32));
      std::array<uint8_t, 32> coins;
      crypto::Random(coins);
      auto enc = kyber::Encaps(std::span(client_kyber).subspan(32), coins);
      if (!ecdhe || !enc) return;
      ecdhe->insert(ecdhe->end(), enc->first.begin(), enc->first.end());
      server_share.insert(server_share.end(), enc->second.begin(), enc->second.end());
      res.group = o.group;
    }
    if (!ecdhe) return;
    Bytes sh_body = {3, 3};
    Bytes srand(32);
    crypto::Random(srand);
    sh_body.insert(sh_body.end(), srand.begin(), srand.end());
    sh_body.push_back(32);
    sh_body.insert(sh_body.end(), sid.begin(), sid.end());
    sh_body.insert(sh_body.end(), {0x13, 0x01, 0});
    Bytes exts = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33};
    Put16(exts, server_share.size() + 4);
    Put16(exts, res.group);
    Put16(exts, server_share.size());
    exts.insert(exts.end(), server_share.begin(), server_share.end());
    Put16(sh_body, exts.size());
    sh_body.insert(sh_body.end(), exts.begin(), exts.end());
    Bytes sh = Msg(2, sh_body);
    Bytes transcript = hello_msg;
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    Bytes rec = {22, 3, 3};
    Put16(rec, sh.size());
    rec.insert(rec.end(), sh.begin(), sh.end());
    rec.insert(rec.end(), {20, 3, 3, 0, 1, 1});
    WriteAll(rec);

    const EVP_MD* md = EVP_sha256();
    Bytes zeros(32, 0), empty = crypto::Hash(md, {});
    Bytes early = crypto::HKDFExtract(md, {}, zeros);
    Bytes hs = crypto::HKDFExtract(md, crypto::ExpandLabel(md, early, "derived", empty, 32), *ecdhe);
    Bytes th = crypto::Hash(md, transcript);
    Bytes c_hs = crypto::ExpandLabel(md, hs, "c hs traffic", th, 32);
    Bytes s_hs = crypto::ExpandLabel(md, hs, "s hs traffic", th, 32);
    Keys wr = Traffic(s_hs), rd = Traffic(c_hs);

    ca::testing::Issued reality;
    const ca::testing::Issued* cert = o.genuine;
    if (o.mode != Mode::kGenuine) {
      reality = RealityCert(auth, o.mode == Mode::kFlipped);
      cert = &reality;
    }
    Bytes flight = Msg(8, {0, 0});
    Bytes certs = {0};
    Bytes list;
    Bytes der = cert->Der();
    Put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    Put16(list, 0);
    Put24(certs, list.size());
    certs.insert(certs.end(), list.begin(), list.end());
    Bytes cm = Msg(11, certs);
    flight.insert(flight.end(), cm.begin(), cm.end());
    transcript.insert(transcript.end(), flight.begin(), flight.end());
    uint16_t scheme = o.mode == Mode::kGenuine ? 0x0403 : 0x0807;
    std::string_view label = "TLS 1.3, server CertificateVerify";
    Bytes h = crypto::Hash(md, transcript);
    Bytes content(64, 0x20);
    content.reserve(64 + label.size() + 1 + h.size());
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    content.insert(content.end(), h.begin(), h.end());
    auto sig = crypto::Sign(scheme, cert->key.get(), content);
    if (!sig) return;
    Bytes cv_body;
    Put16(cv_body, scheme);
    Put16(cv_body, sig->size());
    cv_body.insert(cv_body.end(), sig->begin(), sig->end());
    Bytes cv = Msg(15, cv_body);
    transcript.insert(transcript.end(), cv.begin(), cv.end());
    Bytes fin = Msg(20, crypto::HMAC(md, crypto::ExpandLabel(md, s_hs, "finished", {}, 32),
                                     crypto::Hash(md, transcript)));
    transcript.insert(transcript.end(), fin.begin(), fin.end());
    Bytes all = flight;
    all.insert(all.end(), cv.begin(), cv.end());
    all.insert(all.end(), fin.begin(), fin.end());
    Seal(wr, 22, all);

    Bytes master = crypto::HKDFExtract(md, crypto::ExpandLabel(md, hs, "derived", empty, 32), zeros);
    th = crypto::Hash(md, transcript);
    Keys c_ap = Traffic(crypto::ExpandLabel(md, master, "c ap traffic", th, 32));
    Keys s_ap = Traffic(crypto::ExpandLabel(md, master, "s ap traffic", th, 32));
    // The client's Finished (not checked here: the client's own tests do).
    if (!Open(rd, type)) return;

    if (o.mode != Mode::kGenuine && o.serve) {
      Session session;
      session.srv_ = this;
      session.rd_ = &c_ap;
      session.wr_ = &s_ap;
      o.serve(session);
      return;
    }
    if (o.mode != Mode::kGenuine) {
      // Echo one record.
      auto data = Open(c_ap, type);
      if (data && type == 23) Seal(s_ap, 23, *data);
      return;
    }
    // The decoy: read the request head, answer a head, time the close.
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto data = Open(c_ap, type);
      if (!data) return;
      if (type == 23) req.append(data->begin(), data->end());
    }
    res.request = req;
    auto start = std::chrono::steady_clock::now();
    if (o.answer_head) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      Seal(s_ap, 23, Bytes(head.begin(), head.end()));
    }
    uint8_t b[512];
    while (::read(fd_, b, sizeof(b)) > 0) {
    }
    res.saw_eof = true;
    res.closed_after = std::chrono::steady_clock::now() - start;
  }

  crypto::KeyShare key_;
  int fd_ = -1;
};

}  // namespace quarl::tls::testing
