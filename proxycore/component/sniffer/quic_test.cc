#include "proxycore/component/sniffer/quic.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::sniffer {
namespace {

// The client Initial of RFC 9001, Appendix A.2 (server name "example.com").
constexpr std::string_view kRFCClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds a protected client Initial around `payload` (frames), the way a
// client would, with a 2-byte packet number.
std::vector<uint8_t> SealInitial(std::vector<uint8_t> payload, uint32_t pn = 1,
                                 uint32_t version = 1) {
  const std::vector<uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  auto keys = DeriveQuicInitialKeys(version, dcid);
  EXPECT_TRUE(keys);
  payload.resize(std::max<size_t>(payload.size(), 1162), 0);  // PADDING
  const size_t k = 2;
  size_t length = k + payload.size() + 16;
  std::vector<uint8_t> pkt;
  pkt.reserve(1300);
  pkt.push_back(0xc1);
  for (int shift : {24, 16, 8, 0}) pkt.push_back(uint8_t(version >> shift));
  pkt.push_back(uint8_t(dcid.size()));
  for (uint8_t b : dcid) pkt.push_back(b);
  pkt.push_back(0);  // source connection ID length
  pkt.push_back(0);  // token length
  pkt.push_back(uint8_t(0x40 | length >> 8));
  pkt.push_back(uint8_t(length));
  const size_t p = pkt.size();
  pkt.push_back(uint8_t(pn >> 8));
  pkt.push_back(uint8_t(pn));
  std::array<uint8_t, 12> nonce = keys->iv;
  nonce[10] ^= uint8_t(pn >> 8);
  nonce[11] ^= uint8_t(pn);
  std::vector<uint8_t> ct(payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, keys->key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, pkt.data(), static_cast<int>(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  std::array<uint8_t, 16> mask;
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys->hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask.data(), &n, pkt.data() + p + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  pkt[p] ^= mask[1];
  pkt[p + 1] ^= mask[2];
  return pkt;
}

std::vector<uint8_t> CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> f;
  f.push_back(0x06);
  for (int shift : {24, 16, 8, 0}) f.push_back(uint8_t(offset >> shift));
  f[1] |= 0x80;  // 4-byte varint
  f.push_back(uint8_t(0x40 | data.size() >> 8));
  f.push_back(uint8_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A ClientHello handshake message with the given server name, padded with a
// padding extension to about `size` bytes.
std::vector<uint8_t> ClientHello(const std::string& name, size_t pad = 0) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(0);                         // session id
  body.insert(body.end(), {0, 2, 0x13, 0x01});  // one suite
  body.insert(body.end(), {1, 0});           // compression
  std::vector<uint8_t> ext = {0x00, 0x15, uint8_t(pad >> 8), uint8_t(pad)};
  ext.insert(ext.end(), pad, 0);
  size_t n = name.size();
  ext.insert(ext.end(), {0, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), uint8_t((n + 3) >> 8),
                         uint8_t(n + 3), 0, uint8_t(n >> 8), uint8_t(n)});
  ext.insert(ext.end(), name.begin(), name.end());
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {1, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

class FakeSender : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  asio::awaitable<Result<void>> DoSniff(constant::MetadataPtr) override {
    ++do_sniff;
    co_return Result<void>{};
  }
  asio::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& from) const override { return from; }
  void Send(constant::PacketAdapterPtr packet) override {
    auto d = packet->Data();
    sent.emplace_back(d.begin(), d.end());
  }
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<int> do_sniff{0};
  bool closed = false;
};

class FakePacket : public constant::PacketAdapter {
 public:
  explicit FakePacket(std::vector<uint8_t> d) : data_(std::move(d)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {}
  net::Socksaddr LocalAddr() const override { return {}; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> d, net::Socksaddr) override {
    co_return d.size();
  }
  const std::string& Key() const override { return key_; }
  constant::MetadataPtr Metadata() const override { return nullptr; }

 private:
  std::vector<uint8_t> data_;
  std::string key_ = "k";
};

constant::PacketAdapterPtr Packet(std::vector<uint8_t> d) {
  return std::make_shared<FakePacket>(std::move(d));
}

TEST(QuicSniffer, RFCClientInitial) {
  auto keys = DeriveQuicInitialKeys(1, FromHex("8394c8f03e515708"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->key, (std::array<uint8_t, 16>{0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                                                0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d}));
  QuicPacketSender s(std::make_shared<FakeSender>(), nullptr);
  auto pkt = FromHex(kRFCClientInitial);
  ASSERT_EQ(pkt.size(), 1200u);
  ASSERT_TRUE(s.ReadQuicData(pkt));
  EXPECT_EQ(s.SniffedHost(), "example.com");
  EXPECT_TRUE(s.Closed());

  // One flipped ciphertext bit fails the authentication and ends sniffing.
  QuicPacketSender t(std::make_shared<FakeSender>(), nullptr);
  pkt[100] ^= 1;
  EXPECT_FALSE(t.ReadQuicData(pkt));
}

TEST(QuicSniffer, ReassemblesSplitHelloInEitherOrder) {
  auto hello = ClientHello("split.example", 1500);
  std::span<const uint8_t> h(hello);
  auto first = SealInitial(CryptoFrame(0, h.subspan(0, 1000)), 1);
  auto second = SealInitial(CryptoFrame(1000, h.subspan(1000)), 2);
  for (bool reversed : {false, true}) {
    QuicPacketSender s(std::make_shared<FakeSender>(), nullptr);
    ASSERT_TRUE(s.ReadQuicData(reversed ? second : first));
    EXPECT_FALSE(s.SniffedHost());
    EXPECT_FALSE(s.Closed());
    ASSERT_TRUE(s.ReadQuicData(reversed ? first : second));
    EXPECT_EQ(s.SniffedHost(), "split.example") << reversed;
  }
  // Overlapping frames in one packet, draft-29 keys.
  std::vector<uint8_t> frames = CryptoFrame(500, h.subspan(500));
  auto head = CryptoFrame(0, h.subspan(0, 600));
  frames.insert(frames.end(), head.begin(), head.end());
  frames.insert(frames.end(), {0x02, 0x01, 0x00, 0x00, 0x00});  // an ACK
  QuicPacketSender s(std::make_shared<FakeSender>(), nullptr);
  ASSERT_TRUE(s.ReadQuicData(SealInitial(frames, 7, 0xff00001d)));
  EXPECT_EQ(s.SniffedHost(), "split.example");
}

TEST(QuicSniffer, PacketErrors) {
  std::vector<uint8_t> hello_frame = CryptoFrame(0, ClientHello("a.example"));
  auto rfc = FromHex(kRFCClientInitial);
  auto v2 = rfc;
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  auto no_dcid = std::vector<uint8_t>{0xc0, 0, 0, 0, 1, 0};
  auto beyond = SealInitial(CryptoFrame(16000, std::vector<uint8_t>(400, 1)));
  auto unknown_frame = SealInitial({0x08, 0x00});  // STREAM is never in an Initial
  std::vector<uint8_t> cut_ack(1160, 0);  // PADDING, then an ACK cut short
  cut_ack.insert(cut_ack.end(), {0x02, 0x40});
  auto short_ack = SealInitial(cut_ack);
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "not QUIC"},
      {"short header", {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "not QUIC initial packet"},
      {"no fixed bit", {0x80, 0, 0, 0, 1, 8}, "not QUIC initial packet"},
      {"version 2", v2, "not QUIC"},
      {"zero-length destination ID", no_dcid, "not QUIC"},
      {"truncated destination ID", {0xc0, 0, 0, 0, 1, 8, 1, 2}, "not QUIC"},
      {"truncated", std::vector<uint8_t>(rfc.begin(), rfc.begin() + 30), "not QUIC"},
      {"crypto beyond 16384", beyond, "short buffer"},
      {"unknown frame", unknown_frame, "not QUIC initial packet"},
      {"cut ACK", short_ack, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    QuicPacketSender s(std::make_shared<FakeSender>(), nullptr);
    auto r = s.ReadQuicData(c.pkt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
  // A Handshake packet is ignored and sniffing goes on.
  QuicPacketSender s(std::make_shared<FakeSender>(), nullptr);
  EXPECT_TRUE(s.ReadQuicData(std::vector<uint8_t>{0xe0, 0, 0, 0, 1, 4, 1, 2, 3, 4, 0xff}));
  EXPECT_FALSE(s.Closed());
  ASSERT_TRUE(s.ReadQuicData(SealInitial(hello_frame)));
  EXPECT_EQ(s.SniffedHost(), "a.example");
}

TEST(QuicSniffer, SendForwardsEveryPacketUnchanged) {
  auto inner = std::make_shared<FakeSender>();
  auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
  std::vector<std::vector<uint8_t>> pkts = {
      {0xe0, 0, 0, 0, 1, 4, 1, 2, 3, 4},             // ignored
      {0x40, 1, 2, 3},                                // fails: sniffing ends
      SealInitial(CryptoFrame(0, ClientHello("late.example"))),  // no longer sniffed
  };
  for (const auto& p : pkts) s->Send(Packet(p));
  EXPECT_EQ(inner->sent, pkts);
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->SniffedHost());
  s->Close();
  EXPECT_TRUE(inner->closed);
}

TEST(QuicSniffer, DoSniffAppliesNameOrGivesUp) {
  asio::io_context io;
  // The name arrives on another thread while DoSniff waits.
  {
    auto inner = std::make_shared<FakeSender>();
    std::string applied;
    auto s = std::make_shared<QuicPacketSender>(
        inner, [&](const constant::MetadataPtr&, const std::string& h) { applied = h; },
        std::chrono::seconds(10));
    auto pkt = SealInitial(CryptoFrame(0, ClientHello("wait.example")));
    auto start = std::chrono::steady_clock::now();
    std::thread t;
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      t = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->Send(Packet(pkt));
      });
      auto r = co_await s->DoSniff(std::make_shared<constant::Metadata>());
      EXPECT_TRUE(r);
    }());
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(applied, "wait.example");
    EXPECT_EQ(inner->do_sniff, 1);
  }
  // Nothing arrives: the wait runs out, no name, later packets only forwarded.
  {
    auto inner = std::make_shared<FakeSender>();
    bool called = false;
    auto s = std::make_shared<QuicPacketSender>(
        inner, [&](const constant::MetadataPtr&, const std::string&) { called = true; },
        std::chrono::milliseconds(50));
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      auto r = co_await s->DoSniff(std::make_shared<constant::Metadata>());
      EXPECT_TRUE(r);
    }());
    EXPECT_FALSE(called);
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(inner->do_sniff, 1);
    s->Send(Packet(SealInitial(CryptoFrame(0, ClientHello("late.example")))));
    EXPECT_FALSE(s->SniffedHost());
    EXPECT_EQ(inner->sent.size(), 1u);
  }
  // A name found before DoSniff is still applied.
  {
    auto inner = std::make_shared<FakeSender>();
    std::string applied;
    auto s = std::make_shared<QuicPacketSender>(
        inner, [&](const constant::MetadataPtr&, const std::string& h) { applied = h; });
    s->Send(Packet(SealInitial(CryptoFrame(0, ClientHello("early.example")))));
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      co_await s->DoSniff(std::make_shared<constant::Metadata>());
    }());
    EXPECT_EQ(applied, "early.example");
  }
}

}  // namespace
}  // namespace quarl::sniffer
