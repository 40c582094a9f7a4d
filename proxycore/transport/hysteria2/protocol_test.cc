#include "proxycore/transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <array>

#include "proxycore/transport/hysteria2/salamander.h"

namespace quarl::hysteria2 {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Hysteria2TCP, RequestAndResponseParsing) {
  EXPECT_EQ(EncodeTCPRequest("example.com:443"),
            Hex("4401 0f 6578616d706c652e636f6d3a343433 00"));
  struct Case {
    const char* name;
    Bytes in;
    Parse want;
    std::string addr;
    size_t used;
  };
  Bytes fast_open = Hex("4401 0f 6578616d706c652e636f6d3a343433 00 474554");
  Bytes padded = Hex("4401 03 613a31 03 aabbcc");
  Bytes long_form = Hex("80000401 03 613a31 4000");  // non-minimal varints are read
  Bytes over_cap = Hex("4401 4801");                   // 0x801 = 2049 bytes of address
  Bytes pad_over = Hex("4401 03 613a31 5001");         // 4097 bytes of padding
  const Case cases[] = {
      {"fast open: payload kept", fast_open, Parse::kOk, "example.com:443", 19},
      {"padding skipped", padded, Parse::kOk, "a:1", 10},
      {"non-minimal varints", long_form, Parse::kOk, "a:1", 10},
      {"fixed u16 id", Hex("0401 03 613a31 00"), Parse::kInvalid, "", 0},
      {"empty address", Hex("4401 00 00"), Parse::kInvalid, "", 0},
      {"address over cap", over_cap, Parse::kInvalid, "", 0},
      {"padding over cap", pad_over, Parse::kInvalid, "", 0},
      {"empty", {}, Parse::kNeedMore, "", 0},
      {"cut in id", Hex("44"), Parse::kNeedMore, "", 0},
      {"cut in address", Hex("4401 03 613a"), Parse::kNeedMore, "", 0},
      {"cut before padding length", Hex("4401 03 613a31"), Parse::kNeedMore, "", 0},
      {"cut in padding", Hex("4401 03 613a31 03 aa"), Parse::kNeedMore, "", 0},
  };
  for (const Case& c : cases) {
    std::string addr;
    size_t used = 0;
    EXPECT_EQ(ParseTCPRequest(c.in, &addr, &used), c.want) << c.name;
    if (c.want == Parse::kOk) {
      EXPECT_EQ(addr, c.addr) << c.name;
      EXPECT_EQ(used, c.used) << c.name;
    }
  }

  struct RCase {
    Bytes in;
    Parse want;
    bool ok;
    std::string msg;
    size_t used;
  };
  const RCase rcases[] = {
      {Hex("000000"), Parse::kOk, true, "", 3},
      {Hex("01 04 6e6f7065 02 abcd ff"), Parse::kOk, false, "nope", 9},
      {Hex("07 00 00"), Parse::kOk, false, "", 3},  // unknown status: an error
      {Hex("00 00"), Parse::kNeedMore, false, "", 0},
      {Hex("00 4801"), Parse::kInvalid, false, "", 0},
  };
  for (const RCase& c : rcases) {
    bool ok = false;
    std::string msg;
    size_t used = 0;
    ASSERT_EQ(ParseTCPResponse(c.in, &ok, &msg, &used), c.want) << c.in.size();
    if (c.want != Parse::kOk) continue;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(used, c.used);
  }
  auto resp = EncodeTCPResponse(false, "refused", 5);
  bool ok = true;
  std::string msg;
  size_t used = 0;
  ASSERT_EQ(ParseTCPResponse(resp, &ok, &msg, &used), Parse::kOk);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "refused");
  EXPECT_EQ(used, resp.size());
}

TEST(Hysteria2UDP, MessageWireAndRejections) {
  UDPMessage m{.session_id = 1, .address = "1.1.1.1:53", .payload = {'h', 'i'}};
  const Bytes wire = Hex("00000001 0000 00 01 0a 312e312e312e313a3533 6869");
  EXPECT_EQ(EncodeUDPMessage(m), wire);
  auto back = ParseUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, "1.1.1.1:53");
  EXPECT_EQ(back->payload, m.payload);

  const Bytes bad[] = {
      Hex("00000001 0000 00 00 03 613a31"),  // count 0
      Hex("00000001 0000 02 02 03 613a31"),  // fragment ID not below count
      Hex("00000001 0000 00 01 00"),         // empty address
      Hex("00000001 0000 00 01 05 613a31"),  // address cut
      Hex("00000001 0000 00"),               // header cut
  };
  for (const Bytes& b : bad) EXPECT_FALSE(ParseUDPMessage(b)) << b.size();
  // An empty payload is a valid datagram.
  EXPECT_TRUE(ParseUDPMessage(Hex("00000001 0000 00 01 03 613a31")));
}

TEST(Hysteria2UDP, FragmentationLimitsAndReassembly) {
  UDPMessage m{.session_id = 9, .packet_id = 77, .address = "a:1", .payload = {}};
  const size_t header = 8 + 1 + 3;
  EXPECT_EQ(m.HeaderSize(), header);
  m.address = std::string(64, 'x');  // a 2-byte varint length
  EXPECT_EQ(m.HeaderSize(), 8 + 2 + 64u);
  m.address = "a:1";

  struct Case {
    size_t payload, limit, frags;
  };
  const Case cases[] = {
      {100, header + 100, 1},  // exactly fills
      {101, header + 100, 2},  // one byte more
      {255 * 10, header + 10, 255},
      {255 * 10 + 1, header + 10, 0},  // would need 256
      {10, header, 0},                 // header alone fills the limit
      {0, header, 1},
  };
  for (const Case& c : cases) {
    m.payload.assign(c.payload, 0x5a);
    auto frags = FragmentUDPMessage(m, c.limit);
    ASSERT_EQ(frags.size(), c.frags) << c.payload << "/" << c.limit;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_LE(EncodeUDPMessage(frags[i]).size(), c.limit);
      EXPECT_EQ(frags[i].frag_id, i);
      EXPECT_EQ(frags[i].frag_count, frags.size());
      EXPECT_EQ(frags[i].address, "a:1");
    }
  }

  m.payload.resize(25);
  for (size_t i = 0; i < m.payload.size(); ++i) m.payload[i] = static_cast<uint8_t>(i);
  auto frags = FragmentUDPMessage(m, header + 10);  // 10 + 10 + 5
  ASSERT_EQ(frags.size(), 3u);
  {  // out of order with a duplicate
    Defragger d;
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(frags[0]));
    auto whole = d.Feed(frags[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->payload, m.payload);
    EXPECT_EQ(whole->frag_count, 1);
  }
  {  // a missing fragment: a newer packet drops the old one
    Defragger d;
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(frags[1]));
    auto next = frags;
    for (auto& f : next) f.packet_id = 78;
    EXPECT_FALSE(d.Feed(next[0]));
    EXPECT_FALSE(d.Feed(frags[2])) << "packet 77 was given up";
    EXPECT_FALSE(d.Feed(next[1]));
    EXPECT_TRUE(d.Feed(next[2]));
  }
  {  // a count that disagrees drops the packet
    Defragger d;
    EXPECT_FALSE(d.Feed(frags[0]));
    auto odd = frags[1];
    odd.frag_count = 4;
    EXPECT_FALSE(d.Feed(odd));
    EXPECT_FALSE(d.Feed(frags[1]));
    EXPECT_FALSE(d.Feed(frags[2]));
  }
}

TEST(Hysteria2Auth, BandwidthNegotiation) {
  struct Client {
    std::string server_rx;
    uint64_t up;
    CCChoice want;
  };
  const Client client[] = {
      {"auto", 1000, {}},          {"0", 1000, {true, 1000}}, {"0", 0, {}},
      {"500", 1000, {true, 500}},  {"5000", 1000, {true, 1000}},
      {"500", 0, {}},              {"12x", 1000, {}},         {"", 1000, {}},
      {"-5", 1000, {}},
  };
  for (const Client& c : client) EXPECT_EQ(ClientSendCC(c.server_rx, c.up), c.want) << c.server_rx << " " << c.up;
  struct Server {
    uint64_t client_rx, server_up;
    bool ignore;
    CCChoice want;
  };
  const Server server[] = {
      {0, 1000, false, {}},           {800, 1000, false, {true, 800}}, {2000, 1000, false, {true, 1000}},
      {2000, 0, false, {true, 2000}}, {2000, 1000, true, {}},
  };
  for (const Server& c : server) {
    EXPECT_EQ(ServerSendCC(c.client_rx, c.server_up, c.ignore), c.want) << c.client_rx;
  }
  EXPECT_EQ(ServerRXHeader(0, false), "0");
  EXPECT_EQ(ServerRXHeader(125, false), "125");
  EXPECT_EQ(ServerRXHeader(125, true), "auto");
}

TEST(Salamander, VectorsRoundTripAndShortDatagrams) {
  Salamander s("test");
  const std::array<uint8_t, 8> salt{0, 1, 2, 3, 4, 5, 6, 7};
  const std::string hello = "hello world";
  Bytes out;
  s.Obfuscate({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, salt, out);
  EXPECT_EQ(out, Hex("0001020304050607bc0776679fb8e3b385e613"))
      << "unkeyed BLAKE2b-256 of key then salt (not BLAKE2b-512 cut short)";
  // 40 zero bytes show the keystream itself and its wrap at 32.
  Bytes zeros(40, 0);
  s.Obfuscate(zeros, salt, out);
  const Bytes h = Hex("d4621a0bf09894dcf78a777ba036d11dd2c140848785b063877259b32f48ce4a");
  Bytes want(salt.begin(), salt.end());
  want.insert(want.end(), h.begin(), h.end());
  want.insert(want.end(), h.begin(), h.begin() + 8);
  EXPECT_EQ(out, want);

  Bytes a, b, back;
  s.Obfuscate(zeros, a);
  s.Obfuscate(zeros, b);
  EXPECT_NE(a, b) << "a fresh salt each time";
  ASSERT_TRUE(s.Deobfuscate(a, back));
  EXPECT_EQ(back, zeros);
  Bytes inplace = b;
  auto n = s.DeobfuscateInPlace(inplace, inplace.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + static_cast<ptrdiff_t>(*n)), zeros);

  for (size_t len = 0; len <= 8; ++len) {
    Bytes shortd(len, 1);
    EXPECT_FALSE(s.Deobfuscate(shortd, back)) << len;
    EXPECT_FALSE(s.DeobfuscateInPlace(shortd, len)) << len;
  }
  Bytes nine(9, 1);
  EXPECT_TRUE(s.Deobfuscate(nine, back));
  EXPECT_EQ(back.size(), 1u);
}

}  // namespace
}  // namespace quarl::hysteria2
