#include "proxycore/transport/quic/cid/connection_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::quic::cid {
namespace {

wire::Bytes Id(uint8_t n) { return wire::Bytes(8, n); }
ResetToken Token(uint8_t n) {
  ResetToken t;
  t.fill(n);
  return t;
}

ConnectionId Generate(uint64_t seq) { return {seq, Id(static_cast<uint8_t>(0x10 + seq)), Token(static_cast<uint8_t>(seq))}; }

TEST(LocalIdsTest, IssuesUpToThePeersLimitAndReplacesRetired) {
  LocalIds ids(Id(0xaa), Generate);
  ids.SetPeerLimit(4);
  EXPECT_FALSE(ids.OnRetire(1, Id(0xaa))) << "issued, but not announced yet";
  auto fresh = ids.TakeNew();
  ASSERT_EQ(fresh.size(), 3u) << "with the initial ID the peer holds four";
  EXPECT_EQ(fresh[0], Generate(1));
  EXPECT_TRUE(ids.TakeNew().empty());
  ids.OnNewLost(2);
  EXPECT_EQ(ids.TakeNew().at(0).sequence, 2u) << "a lost announcement goes out again";

  auto err = ids.OnRetire(9, Id(0xaa));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, wire::ErrorCode::kProtocolViolation) << "never issued";
  err = ids.OnRetire(1, Generate(1).id);
  ASSERT_FALSE(err) << "the packet carrying it was sent to that very ID";
  auto gone = ids.OnRetire(1, Id(0xaa));
  ASSERT_TRUE(gone);
  EXPECT_EQ(**gone, Generate(1).id);
  EXPECT_FALSE(ids.Owns(Generate(1).id));
  EXPECT_EQ(ids.TakeNew().at(0).sequence, 4u) << "its replacement";
  EXPECT_FALSE(*ids.OnRetire(1, Id(0xaa))) << "retired twice: nothing more";

  ids.RetirePriorTo(3);
  EXPECT_EQ(ids.RetirePriorToValue(), 3u);
  EXPECT_EQ(ids.TakeNew().size(), 2u) << "four usable IDs from 3 on";
  LocalIds capped(Id(1), Generate);
  capped.SetPeerLimit(1000);
  EXPECT_EQ(capped.TakeNew().size(), LocalIds::kMaxActive - 1);
}

wire::NewConnectionIdFrame New(uint64_t seq, uint64_t prior, const wire::Bytes& id, uint8_t token) {
  wire::NewConnectionIdFrame f;
  f.sequence = seq;
  f.retire_prior_to = prior;
  f.connection_id = id;
  f.stateless_reset_token = Token(token);
  return f;
}

struct NewIdCase {
  const char* name;
  wire::NewConnectionIdFrame frame;
  wire::ErrorCode want;
};

TEST(PeerIdsTest, RefusedNewConnectionIds) {
  using E = wire::ErrorCode;
  static const wire::Bytes kOne = Id(1), kTwo = Id(2), kThree = Id(3), kLong(21, 4);
  std::vector<NewIdCase> cases = {
      {"sequence reused for another ID", New(1, 0, kTwo, 1), E::kProtocolViolation},
      {"sequence reused with another token", New(1, 0, kOne, 9), E::kProtocolViolation},
      {"ID reused with another sequence", New(2, 0, kOne, 2), E::kProtocolViolation},
      {"retire_prior_to above the sequence", New(2, 3, kTwo, 2), E::kFrameEncodingError},
      {"an ID too long", New(2, 0, kLong, 2), E::kFrameEncodingError},
      {"past our limit of two", New(2, 0, kTwo, 2), E::kConnectionIdLimitError},
      {"a retransmission", New(1, 0, kOne, 1), E::kNoError},
      {"past the limit but retiring enough", New(2, 1, kThree, 3), E::kNoError},
  };
  for (const NewIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerIds ids(Id(0), 2);
    ASSERT_TRUE(ids.OnNewConnectionId(New(1, 0, kOne, 1)));
    auto r = ids.OnNewConnectionId(c.frame);
    if (c.want == E::kNoError) {
      EXPECT_TRUE(r) << r.error().reason;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.want);
    }
  }
  PeerIds zero({}, 2);
  EXPECT_FALSE(zero.OnNewConnectionId(New(1, 0, kOne, 1))) << "the peer uses a zero-length ID";
}

TEST(PeerIdsTest, RetirementAndRotation) {
  PeerIds ids(Id(0), 4);
  ASSERT_TRUE(ids.OnNewConnectionId(New(1, 0, Id(1), 1)));
  ASSERT_TRUE(ids.OnNewConnectionId(New(2, 0, Id(2), 2)));
  EXPECT_EQ(ids.Current(), Id(0));
  ASSERT_TRUE(ids.Rotate());
  EXPECT_EQ(ids.CurrentSequence(), 1u);
  EXPECT_EQ(ids.TakeRetires(), (std::vector<uint64_t>{0}));
  // The peer retires everything below 3: 1 and 2 go, 3 is used from now on.
  ASSERT_TRUE(ids.OnNewConnectionId(New(3, 3, Id(3), 3)));
  EXPECT_EQ(ids.CurrentSequence(), 3u);
  auto due = ids.TakeRetires();
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(ids.Rotate()) << "no unused ID left";
  // A late frame below retire_prior_to is retired at once.
  ASSERT_TRUE(ids.OnNewConnectionId(New(2, 0, Id(2), 2)));
  EXPECT_TRUE(ids.TakeRetires().empty()) << "2 was retired already";
  ASSERT_TRUE(ids.OnNewConnectionId(New(4, 0, Id(4), 4)));
  ids.OnRetireLost(1);
  EXPECT_EQ(ids.TakeRetires(), (std::vector<uint64_t>{1}));
  ids.OnRetireAcked(1);
}

TEST(PeerIdsTest, PendingRetirementsAreBounded) {
  PeerIds ids(Id(0), 2);
  wire::TransportError last;
  bool refused = false;
  // Each frame retires the previous ID without our RETIRE frames being acknowledged.
  for (uint64_t seq = 1; seq < 100 && !refused; ++seq) {
    wire::Bytes id(8, 0);
    id[0] = static_cast<uint8_t>(seq);
    auto r = ids.OnNewConnectionId(New(seq, seq, id, static_cast<uint8_t>(seq)));
    ids.TakeRetires();
    if (!r) last = r.error(), refused = true;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(last.code, wire::ErrorCode::kConnectionIdLimitError);
}

TEST(PeerIdsTest, StatelessResetMatchesOnlyTokensInUse) {
  PeerIds ids(Id(0), 4);
  ids.SetInitialResetToken(Token(0x70));
  ASSERT_TRUE(ids.OnNewConnectionId(New(1, 0, Id(1), 0x71)));
  wire::Bytes dgram(30, 0x42);
  auto with_token = [&](uint8_t t) {
    wire::Bytes d = dgram;
    std::fill(d.end() - 16, d.end(), t);
    return d;
  };
  EXPECT_TRUE(ids.IsStatelessReset(with_token(0x70)));
  EXPECT_FALSE(ids.IsStatelessReset(with_token(0x71))) << "an ID not used yet";
  EXPECT_FALSE(ids.IsStatelessReset(dgram));
  wire::Bytes short_one = with_token(0x70);
  short_one.erase(short_one.begin(), short_one.begin() + 10);
  EXPECT_FALSE(ids.IsStatelessReset(short_one)) << "below 21 bytes";
  ASSERT_TRUE(ids.Rotate());
  EXPECT_TRUE(ids.IsStatelessReset(with_token(0x71)));
  EXPECT_FALSE(ids.IsStatelessReset(with_token(0x70))) << "a retired ID's token";
  ResetToken t = Token(5);
  wire::Bytes other(16, 5);
  EXPECT_TRUE(TokensEqual(t, other.data()));
  other[15] = 6;
  EXPECT_FALSE(TokensEqual(t, other.data()));
}

}  // namespace
}  // namespace quarl::quic::cid
