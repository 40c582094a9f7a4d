#include "proxycore/common/error/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quarl {
namespace {

const Error kSentinel = Error::Sentinel("sentinel");

TEST(ErrorTest, WrapKeepsCauseAndIdentity) {
  Error e = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(e.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(ErrEOF));
  // A sentinel's text alone does not make another error that sentinel.
  EXPECT_FALSE(Error("sentinel").Is(kSentinel));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "inner: sentinel");
}

TEST(ErrorTest, JoinListsOnePerLineAndMatchesEach) {
  Error j = Error::Join({Error("a"), Wrap(ErrDeadlineExceeded, "b")});
  EXPECT_EQ(j.Message(), "a\nb: i/o timeout");
  EXPECT_TRUE(j.Is(ErrDeadlineExceeded));
  EXPECT_TRUE(j.IsTimeout());
  EXPECT_TRUE(Wrap(j, "dial").Is(ErrDeadlineExceeded));
}

TEST(ErrorTest, ErrnoCodeSurvivesWrapping) {
  Error e = Wrapf(Error::FromErrno(ECONNREFUSED), "connect failed: {}",
                  Error::FromErrno(ECONNREFUSED).Message());
  EXPECT_EQ(e.Code(), ECONNREFUSED);
  EXPECT_EQ(e.Message(), "connect failed: Connection refused");
  EXPECT_TRUE(Error::FromErrno(ETIMEDOUT).IsTimeout());
  EXPECT_FALSE(Error::FromErrno(ECONNRESET).IsTimeout());
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Unexpected(ErrNoSupport);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_TRUE(f(false).error().Is(ErrNoSupport));
  EXPECT_EQ(fmt::format("{}", f(false).error()), "no support");
}

}  // namespace
}  // namespace quarl
