/*
 * Checks that BRELVO_TRY hands a failure to the caller, and that reading the wrong side of a
 * Result or Status ends the process with a message.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelvo {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

// With 'x' and 'y' the first BRELVO_TRY returns before the second digit is parsed, so the error
// names x.
Result<int> sum_digits(char a, char b) {
  BRELVO_TRY(int x, parse_digit(a));
  BRELVO_TRY(int y, parse_digit(b));
  return x + y;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*sum_digits('2', '3'), 5);
  auto r = sum_digits('x', 'y');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a digit: x");
}

// The checks hold in every build type, NDEBUG included.
TEST(ResultDeathTest, ValueOfAFailedResultEndsTheProcessWithItsError) {
  Result<int> r = err("disk full");
  EXPECT_DEATH((void)r.value(), "value of a failed Result: disk full");
  // The death check above ran in a child process, so r is still intact here.
  EXPECT_DEATH((void)*std::move(r), "value of a failed Result: disk full");
}

TEST(ResultDeathTest, ErrorOfASuccessIsAFault) {
  Result<std::string> r = std::string("fine");
  EXPECT_DEATH((void)r.error(), "error of a successful Result");
  Status s = ok_status();
  EXPECT_DEATH((void)s.error(), "error of a successful Status");
}

}  // namespace
}  // namespace brelvo
