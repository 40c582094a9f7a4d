// The primitives against published vectors, and both handshake roles driven
// with fixed keys against the byte strings computed independently for the
// wire notes (cases with and without a pre-shared key).
#include <gtest/gtest.h>

#include <string_view>

#include "proxycore/transport/wireguard/handshake.h"
#include "proxycore/transport/wireguard/testing.h"

namespace quarl::wireguard {
namespace {

using testing::Hex;
using testing::KeyOf;
using testing::Unhex;

Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(WireGuardCrypto, PublishedVectors) {
  EXPECT_EQ(Hex(Hash({Text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared;
  ASSERT_TRUE(Dh(alice, PublicKey(bob), shared));
  EXPECT_EQ(Hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives no shared secret.
  EXPECT_FALSE(Dh(alice, Key{}, shared));
  Key ck0 = Hash({Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(Hex(ck0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(Hash({ck0, Text("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // RFC 4231-style check that HMAC is HMAC and not keyed BLAKE2s.
  Key k{};
  EXPECT_NE(Hex(Hmac(k, Text("x"))).substr(0, 32), Hex(KeyedMac(k, Text("x"))));
}

struct VectorCase {
  const char* name;
  const char* psk;
  const char* response;
  const char* send_key;
  const char* recv_key;
};

const VectorCase kVectors[] = {
    {"NoPsk", "0000000000000000000000000000000000000000000000000000000000000000",
     "020000008877665544332211d259456aca4ba27e1569922c936533b0a7eb815b27f9a3171da716bf"
     "a49297682cb2e07acae35581009a362b70960760f1e63a6e6c06adae1cfe9a8382936c2900000000"
     "000000000000000000000000",
     "146518924464689db6729af2bc3ad6dcd884efc7e48693565a7c5553b7f440e3",
     "6eb91ce3895bfed96664449aecde78f9650638fd4e0ed663c58317b6516dbe0e"},
    {"Psk", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "020000008877665544332211d259456aca4ba27e1569922c936533b0a7eb815b27f9a3171da716bf"
     "a49297682490ed0f65730d02563a0823161c2da9ad201c5f73feeedcdc1e7664ec525c7300000000"
     "000000000000000000000000",
     "98ced86f23db76242fc55dbfe8eaa0b3ac7b6e2f5b7f7e7dbdbc38c418dd76dd",
     "169126d6806a9f215dfe856e73b76c68ddfe7da09b1182a2e38c7fb48891d82d"},
};

constexpr const char* kInitiation =
    "010000004433221143071ab1f67f6d891336becf6612d7b269afcce6fac87aa3a988b45bf8685152"
    "d450e35b025fb40ccaee8d6f7551f304fa747c3614b52a825a15be7082a1e347359272785d5ecae3"
    "fc7deea12b31e86ddcb1bb10ce19b99bcd750fab157f2cd4e99f07efb0447f0c76820d57315b9e61"
    "d3c4e3980bd71800f398e96900000000000000000000000000000000";

class HandshakeVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(HandshakeVectors, BothRolesGiveTheKnownBytesAndKeys) {
  const VectorCase& c = GetParam();
  Identity init = Identity::From(KeyOf("657fe91207131fe89b8c87b4048fb03f4fc98e6748e409fb2a3c85ee39bede86"));
  Identity resp = Identity::From(KeyOf("5b2df6e0cb767039c4a3aacfd1c99673cc602ef876366937476042b8146b172a"));
  EXPECT_EQ(Hex(init.pub), "31f1c56da92d1c378e89fc76307a4012b76a6f48b6c05df4dc49eb213ed78628");
  EXPECT_EQ(Hex(resp.mac1_key), "a08e42040e7849a530b5ec81937124d082cd95166615456e849d191a67adab2f");
  Key psk = KeyOf(c.psk);
  PeerKeys resp_at_init = PeerKeys::From(init, resp.pub, psk);
  PeerKeys init_at_resp = PeerKeys::From(resp, init.pub, psk);
  Timestamp ts;
  auto tsb = Unhex("400000006553f10a00000000");
  std::copy(tsb.begin(), tsb.end(), ts.begin());

  std::array<uint8_t, kInitiationSize> m1;
  PendingInitiation pending;
  ASSERT_TRUE(WriteInitiation(init, resp_at_init,
                              KeyOf("abe3c81dd945569d520e369246af22af5c86005e7bc4be1a36cc7d44fea7c2a0"),
                              0x11223344, ts, 1, m1, pending));
  EXPECT_EQ(Hex(m1), kInitiation);

  ASSERT_TRUE(CheckMac1(resp.mac1_key, m1, kInitiationMac1));
  auto in = ReadInitiation(resp, m1);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->remote_static, init.pub);
  EXPECT_EQ(in->timestamp, ts);
  std::array<uint8_t, kResponseSize> m2;
  SessionKeys rkeys;
  ASSERT_TRUE(WriteResponse(resp, init_at_resp, *in,
                            KeyOf("13dc06e8546b12036529d0d01cf9460d03241d9dde662ffdfa4caa2d770e2972"),
                            0x55667788, 2, m2, rkeys));
  EXPECT_EQ(Hex(m2), c.response);

  ASSERT_TRUE(CheckMac1(init.mac1_key, m2, kResponseMac1));
  auto ikeys = ReadResponse(init, resp_at_init, pending, m2);
  ASSERT_TRUE(ikeys.has_value());
  EXPECT_EQ(Hex(ikeys->send), c.send_key);
  EXPECT_EQ(Hex(ikeys->recv), c.recv_key);
  EXPECT_EQ(rkeys.send, ikeys->recv);
  EXPECT_EQ(rkeys.recv, ikeys->send);

  // The other PSK's response does not complete this handshake.
  auto other = PeerKeys::From(init, resp.pub, Key{1});
  EXPECT_FALSE(ReadResponse(init, other, pending, m2).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeVectors, TransportAndCookieBytes) {
  Key send = KeyOf("146518924464689db6729af2bc3ad6dcd884efc7e48693565a7c5553b7f440e3");
  Key recv = KeyOf("6eb91ce3895bfed96664449aecde78f9650638fd4e0ed663c58317b6516dbe0e");
  auto transport = [](const Key& k, uint32_t receiver, uint64_t ctr, std::vector<uint8_t> pt) {
    std::vector<uint8_t> m(16 + pt.size() + 16);
    StoreLe32(&m[0], 4);
    StoreLe32(&m[4], receiver);
    StoreLe64(&m[8], ctr);
    std::copy(pt.begin(), pt.end(), m.begin() + 16);
    Seal(k, ctr, std::span(m).subspan(16, pt.size()), {}, std::span(m).subspan(16));
    return Hex(m);
  };
  EXPECT_EQ(transport(send, 0x55667788, 0, {}),
            "040000008877665500000000000000000c9549adedfd0076b66106fedb57390f");
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  hello.resize(16);
  EXPECT_EQ(transport(send, 0x55667788, 1, hello),
            "04000000887766550100000000000000ccfd9f647b4b5a76d9a774b1cf1f7b3b"
            "c5b5f04ecf40788c02186431e3f98492");
  EXPECT_EQ(transport(recv, 0x11223344, 0, {}),
            "04000000443322110000000000000000579a60cae1c30f5d5ecdc34d6eb07007");

  Identity resp = Identity::From(KeyOf("5b2df6e0cb767039c4a3aacfd1c99673cc602ef876366937476042b8146b172a"));
  auto init_msg = Unhex(kInitiation);
  Mac mac1, cookie;
  std::copy(init_msg.begin() + 116, init_msg.begin() + 132, mac1.begin());
  auto ck = Unhex("000102030405060708090a0b0c0d0e0f");
  std::copy(ck.begin(), ck.end(), cookie.begin());
  auto nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::array<uint8_t, kCookieReplySize> reply;
  WriteCookieReply(resp.cookie_key, 0x11223344, std::span<const uint8_t, 24>(nonce.data(), 24),
                   cookie, mac1, 3, reply);
  EXPECT_EQ(Hex(reply),
            "0300000044332211404142434445464748494a4b4c4d4e4f5051525354555657e01ee161b19f060b"
            "03c9e76d7e766e016913343d4293791edfa70905249667fc");
  // The initiator opens it with the responder's cookie key and its own mac1;
  // any other AD fails.
  auto got = ReadCookieReply(resp.cookie_key, mac1, reply);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, cookie);
  Mac wrong = mac1;
  wrong[0] ^= 1;
  EXPECT_FALSE(ReadCookieReply(resp.cookie_key, wrong, reply).has_value());

  SetMacs(KeyOf("a08e42040e7849a530b5ec81937124d082cd95166615456e849d191a67adab2f"), &cookie,
          init_msg, kInitiationMac1);
  EXPECT_EQ(Hex(std::span(init_msg).subspan(132)), "3d76d038e06c7e86e536887e091092d4");
  EXPECT_TRUE(CheckMac2(cookie, init_msg, kInitiationMac1));
}

}  // namespace
}  // namespace quarl::wireguard
