// The Vision flow over REALITY: the VLESS outbound against the test REALITY
// server, which plays the VLESS and Vision server side by hand. After the
// direct block, what the REALITY connection already decrypted and what it
// received but had not opened reach the reader before the raw socket, and
// the client's writes leave the REALITY records.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <future>

#include "proxycore/adapter/outbound/vless.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/vless/vision/vision.h"
#include "tests/interop/peer.h"
#include "tests/interop/tls/reality_server.h"

namespace quarl::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using structure::Value;
using structure::ValueMap;
using namespace std::chrono_literals;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string Base64URL(const std::array<uint8_t, 32>& b) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kA[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kA[(acc << (6 - bits)) & 63]);
  return out;
}

Bytes Block(const utils::UUID* id, uint8_t cmd, const Bytes& content, size_t padding) {
  Bytes b;
  if (id) b.insert(b.end(), id->bytes.begin(), id->bytes.end());
  b.insert(b.end(), {cmd, static_cast<uint8_t>(content.size() >> 8),
                     static_cast<uint8_t>(content.size()), static_cast<uint8_t>(padding >> 8),
                     static_cast<uint8_t>(padding)});
  b.insert(b.end(), content.begin(), content.end());
  b.insert(b.end(), padding, 0);
  return b;
}

Bytes ServerHello13() {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  Bytes hs = {0x02, 0, 0, static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, 0, static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Seen {
  bool request_ok = false;   // the user and the flow of the request
  bool client_direct = false;  // the client's application data came as a direct block
  Bytes raw;                 // what the client sent on the raw socket after it
};

TEST(RealityVision, DirectOverReality) {
  tls::testing::RealityServer server;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);
  const utils::UUID id = *utils::UUID::Parse(kUUID);
  const Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x50, 0x01, 0x00, 0x00, 0x4c, 0x03, 0x03};
  const Bytes app = {0x17, 0x03, 0x03, 0x00, 0x03, 'x', 'y', 'z'};

  Seen seen;
  tls::testing::RealityServer::Options opt;
  opt.serve = [&](tls::testing::RealityServer::Session& s) {
    Bytes in;
    auto need = [&](size_t n) {
      while (in.size() < n) {
        auto d = s.Read();
        if (!d) return false;
        in.insert(in.end(), d->begin(), d->end());
      }
      return true;
    };
    // Request: version, id, addons, command, port, IPv4 address.
    if (!need(18)) return;
    size_t m = in[17];
    size_t head = 18 + m + 1 + 3 + 4;
    if (!need(head + 21)) return;
    std::string flow(in.begin() + 20, in.begin() + 18 + static_cast<long>(m));
    seen.request_ok = std::equal(id.bytes.begin(), id.bytes.end(), in.begin() + 1) &&
                      flow == vless::kXRV && in[18 + m] == vless::kCommandTCP;
    size_t c = in[head + 17] << 8 | in[head + 18], p = in[head + 19] << 8 | in[head + 20];
    if (!need(head + 21 + c + p)) return;
    in.erase(in.begin(), in.begin() + static_cast<long>(head + 21 + c + p));
    // The response and the inner ServerHello, then in one record a direct
    // block with bytes behind it, and raw bytes right behind that record.
    Bytes first = {0, 0};
    auto b1 = Block(&id, vision::kCommandPaddingContinue, ServerHello13(), 7);
    first.insert(first.end(), b1.begin(), b1.end());
    s.WriteRaw(s.Seal(first));
    Bytes second = Block(nullptr, vision::kCommandPaddingDirect, Str("abc"), 2);
    auto dec = Str("DEC");
    second.insert(second.end(), dec.begin(), dec.end());
    Bytes out = s.Seal(second);
    auto raw = Str("RAW-BYTES");
    out.insert(out.end(), raw.begin(), raw.end());
    s.WriteRaw(out);
    // The client's application data: a direct block, then the raw socket.
    if (!need(5)) return;
    seen.client_direct = in[0] == vision::kCommandPaddingDirect;
    size_t c2 = in[1] << 8 | in[2], p2 = in[3] << 8 | in[4];
    if (!need(5 + c2 + p2)) return;
    seen.raw.resize(app.size());
    if (!s.ReadRaw(seen.raw.data(), seen.raw.size())) seen.raw.clear();
  };
  auto served = std::async(std::launch::async, [&] {
    int fd = ::accept(listener, nullptr, nullptr);
    return server.Serve(fd, opt);
  });

  ValueMap reality;
  reality.Set("public-key", Value(Base64URL(server.PublicKey())));
  reality.Set("short-id", Value("0123"));
  ValueMap m;
  m.Set("name", Value("vl"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(int(port)));
  m.Set("uuid", Value(kUUID));
  m.Set("tls", Value(true));
  m.Set("servername", Value("localhost"));
  m.Set("client-fingerprint", Value("chrome"));
  m.Set("flow", Value("xtls-rprx-vision"));
  m.Set("reality-opts", Value(std::move(reality)));
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  VlessOption o;
  ASSERT_TRUE(d.Decode(Value(std::move(m)), &o));
  auto a = NewVless(o);
  ASSERT_TRUE(a) << a.error().Message();

  asio::io_context io;
  std::string got;
  vision::Conn* v = nullptr;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*a)->DialContext(Background(), interop::Meta("1.2.3.4:443"));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    v = net::Cast<vision::Conn>(c->get());
    EXPECT_TRUE(co_await (*c)->Write(hello));
    Bytes buf(4096);
    auto sh = co_await (*c)->Read(buf);
    EXPECT_EQ(sh.value_or(0), ServerHello13().size());
    while (got.size() < 15) {
      auto n = co_await (*c)->Read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(co_await (*c)->Write(app));
    EXPECT_TRUE(co_await (*c)->Write(app));
    EXPECT_NE(v, nullptr);
    if (v) {
      EXPECT_TRUE(v->ReadDirect());
      EXPECT_TRUE(v->WriteDirect());
    }
    // Held open until the server has read what it waits for.
    while (served.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    (void)(*c)->Close();
  }(), 20s);
  auto res = served.get();
  ::close(listener);
  EXPECT_TRUE(res.token_opened);
  EXPECT_EQ(got, "abcDECRAW-BYTES");
  EXPECT_TRUE(seen.request_ok);
  EXPECT_TRUE(seen.client_direct);
  EXPECT_EQ(seen.raw, app);
}

}  // namespace
}  // namespace quarl::outbound
