/*
 * Tests that errors compare by identity, that wrapping keeps causes and typed details reachable,
 * that a Result holds either a value or an error, and that Panic stops the process.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include "pkg/errors/panic.h"

namespace vorn {
namespace {

const Error ErrSentinel = NewError("sentinel");

Result<int> Half(int x) {
  if (x % 2) return Failf("odd value {}", x);
  return x / 2;
}

TEST(Error, SentinelsCompareByIdentity) {
  // Equal text is not enough: each NewError call allocates its own rep, and equality compares the
  // rep pointers. The copy below shares the pointer and so compares equal.
  Error same_text = NewError("sentinel");
  EXPECT_EQ(ErrSentinel.message(), same_text.message());
  EXPECT_FALSE(ErrSentinel == same_text);
  Error copy = ErrSentinel;
  EXPECT_TRUE(copy == ErrSentinel);
  EXPECT_TRUE(Error() == Error());
  EXPECT_FALSE(Error());
  EXPECT_TRUE(ErrSentinel);
}

TEST(Error, WrappingKeepsTheCause) {
  Error w = Wrapf(ErrSentinel, "reading {}", "a.tsm");
  EXPECT_EQ(w.message(), "reading a.tsm: sentinel");
  EXPECT_FALSE(w == ErrSentinel);
  EXPECT_TRUE(w.Is(ErrSentinel));
  // Two levels deep, Is() has to follow the cause chain past w to reach the sentinel.
  EXPECT_TRUE(Wrap(w, "outer").Is(ErrSentinel));
  EXPECT_FALSE(NewError("x").Is(ErrSentinel));
  EXPECT_EQ(fmt::format("{}", w), "reading a.tsm: sentinel");
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "odd value 3");
}

struct PlaceDetail : ErrorDetail {
  int line = 0;
};
struct OtherDetail : ErrorDetail {};

TEST(Error, DetailIsFoundThroughWrappers) {
  auto d = std::make_shared<PlaceDetail>();
  d->line = 7;
  Error e = NewErrorWithDetail("bad at 7", d);
  EXPECT_EQ(e.message(), "bad at 7");
  ASSERT_NE(e.As<PlaceDetail>(), nullptr);
  EXPECT_EQ(e.As<PlaceDetail>()->line, 7);
  EXPECT_EQ(e.As<OtherDetail>(), nullptr);
  Error w = Wrapf(e, "query");
  // Comparing addresses shows that the wrapper leads to the very same detail object, not to a
  // copy.
  EXPECT_EQ(w.As<PlaceDetail>(), d.get());
  EXPECT_FALSE(w == e);
  EXPECT_EQ(NewError("plain").As<PlaceDetail>(), nullptr);
  EXPECT_EQ(Error().As<PlaceDetail>(), nullptr);
}

TEST(Error, FirstErrorOfSeveral) {
  Error a = NewError("a"), b = NewError("b");
  EXPECT_EQ(FirstError({Error(), a, b}), a);
  EXPECT_FALSE(FirstError({Error(), Error()}));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(PanicDeathTest, PrintsMessageAndAborts) {
  // The death test runs Panic in a child process and matches its standard error against the
  // pattern.
  EXPECT_DEATH(Panic("broken invariant: 3"), "^panic: broken invariant: 3\n");
}

}  // namespace
}  // namespace vorn
