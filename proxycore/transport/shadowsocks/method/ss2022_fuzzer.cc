// Shadowsocks 2022 answers from a server: the TCP response (header and
// chunks) and UDP packets, raw or sealed by this harness from fuzzed
// plaintext. First byte: 0 raw response, 1 sealed response (type, time
// offset, whether the real request salt is echoed, then 16-bit lengths
// with payloads), 2 raw datagram, 3 sealed datagram (separate header, then
// body). A response that fails its checks must deliver nothing; a good one
// exactly its payload.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

using namespace quarl;
namespace asio = boost::asio;
namespace s22 = quarl::shadowsocks::ss2022;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kT = 1700000000;
const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";
Bytes Psk() {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(i);
  return b;
}
shadowsocks::TimeFunc Clock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kT)); };
}

asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t bufsize, Bytes& got) {
  Bytes buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

asio::awaitable<void> ReadPackets(net::PacketConnPtr pc, size_t bufsize, size_t size) {
  Bytes buf(bufsize);
  for (;;) {
    auto p = co_await pc->ReadFrom(buf);
    if (!p) co_return;
    if (p->n > buf.size() || p->n > size) __builtin_trap();
  }
}

void Tcp(const uint8_t* data, size_t size, bool sealed) {
  asio::io_context io;
  auto m = *shadowsocks::New2022Method("2022-blake3-aes-128-gcm", kKey, Clock());
  auto mem = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  auto conn = *net::testing::RunCo(io, m->DialConn(mem, *net::Socksaddr::Parse("1.2.3.4:80")));
  Bytes want;
  bool valid = false;
  if (sealed && size >= 3) {
    auto spec = *s22::Lookup("2022-blake3-aes-128-gcm");
    Bytes salt(16, 0x55);
    s22::Sealer w{*s22::StreamAEAD(spec, s22::SessionSubkey(Psk(), salt)), {}};
    Bytes out = salt;
    uint8_t type = data[0];
    int64_t skew = int8_t(data[1]);
    bool real_salt = data[2] & 1;
    valid = type == 1 && skew >= -30 && skew <= 30 && real_salt;
    Bytes hdr = {type};
    uint64_t ts = uint64_t(int64_t(kT) + skew);
    for (int i = 7; i >= 0; --i) hdr.push_back(uint8_t(ts >> (8 * i)));
    if (real_salt) {
      hdr.insert(hdr.end(), mem->writes[0].begin(), mem->writes[0].begin() + 16);
    } else {
      hdr.insert(hdr.end(), 16, 0);
    }
    size_t i = 3;
    bool first = true;
    while (i + 2 <= size) {
      size_t n = size_t(data[i]) << 8 | data[i + 1];
      i += 2;
      // A length past the input seals what is there, under that length.
      n = std::min(n, size - i);
      Bytes len = {uint8_t(n >> 8), uint8_t(n)};
      if (first) {
        hdr.insert(hdr.end(), len.begin(), len.end());
        w.Seal(out, hdr);
        first = false;
      } else {
        w.Seal(out, len);
      }
      w.Seal(out, {data + i, n});
      want.insert(want.end(), data + i, data + i + n);
      i += n;
    }
    mem->input = out;
  } else {
    mem->input.assign(data, data + size);
  }
  mem->read_limit = size % 5 + 1;
  Bytes got;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 7 : 70000, got));
  if (sealed && !valid && !got.empty()) __builtin_trap();
  if (sealed && valid &&
      (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))) {
    __builtin_trap();
  }
  if (!sealed && got.size() > size) __builtin_trap();
}

void Udp(const uint8_t* data, size_t size, bool sealed) {
  asio::io_context io;
  bool chacha = size > 0 && (data[0] & 0x80);
  auto method = chacha ? "2022-blake3-chacha20-poly1305" : "2022-blake3-aes-128-gcm";
  Bytes key32(32);
  for (int i = 0; i < 32; ++i) key32[i] = uint8_t(i);
  auto m = *shadowsocks::New2022Method(
      method, chacha ? "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=" : kKey, Clock());
  auto mem = std::make_shared<shadowaead::testing::MemPacketConn>(io.get_executor());
  auto pc = m->DialPacketConn(mem, *net::Socksaddr::Parse("10.0.0.1:1"));
  Bytes pkt;
  if (sealed && size >= 16) {
    auto spec = *s22::Lookup(method);
    Bytes header(data, data + 16);
    Bytes body(data + 16, data + size);
    if (chacha) {
      Bytes plain = header;
      plain.insert(plain.end(), body.begin(), body.end());
      pkt.assign(24, 9);
      pkt.resize(24 + plain.size() + 16);
      (*s22::PacketAEAD(spec, key32))->Seal(pkt.data() + 24, std::span(pkt).first(24), plain);
    } else {
      pkt.resize(16 + body.size() + 16);
      crypto::AESBlock::New(Psk())->Encrypt(pkt.data(), header.data());
      auto sub = s22::SessionSubkey(Psk(), std::span(header).first(8));
      (*s22::StreamAEAD(spec, sub))->Seal(pkt.data() + 16, std::span(header).subspan(4, 12), body);
    }
  } else {
    pkt.assign(data, data + size);
  }
  mem->queue.push_back(pkt);
  mem->queue.push_back(pkt);
  net::testing::RunCo(io, ReadPackets(pc, size % 2 ? 5 : 2048, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      Tcp(data + 1, size - 1, false);
      break;
    case 1:
      Tcp(data + 1, size - 1, true);
      break;
    case 2:
      Udp(data + 1, size - 1, false);
      break;
    case 3:
      Udp(data + 1, size - 1, true);
      break;
  }
  return 0;
}
