/*
 * Tests how environment variables are read as switches and strings, and which OpenMP spin setting
 * a started process ends up with. The table-driven part checks each value under its rule twice,
 * first as a plain string and then through the real environment. The lookup tests follow a
 * canonical ORVIKASR_ name to its bare or legacy form and check the deprecation warning that comes
 * with the old names. The last part starts this binary again, because the setting has to be seen
 * in a fresh process.
 */
#include "core/runtime/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using orvikasr::orvikasr_env::Rule;

struct RuleCase {
  Rule rule;
  const char* value;  // null: unset
  bool on;
};

class SwitchRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SwitchRuleTest, ValueUnderRule) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(orvikasr::orvikasr_env::truth(c.value, c.rule), c.on);
  // A null value stands for an unset variable, so those rows test flag as well as truth.
  ScopedEnv env("ORVIKASR_TEST_RULE_SWITCH", c.value);
  EXPECT_EQ(orvikasr::orvikasr_env::flag("ORVIKASR_TEST_RULE_SWITCH", c.rule), c.on);
}

// The rules part ways on odd values. "00" is on under kStandard, but "01" is off under
// kFirstCharNotZero because of its leading 0. The leading-integer rules parse a number: "-2x"
// gives -2 and is on, "yes" has no number and is off, and a number too large for an integer still
// counts as non-zero. The kOnUnless rules are on when the variable is unset.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchRuleTest,
    ::testing::Values(
        RuleCase{Rule::kStandard, nullptr, false}, RuleCase{Rule::kStandard, "", false},
        RuleCase{Rule::kStandard, "0", false}, RuleCase{Rule::kStandard, "1", true},
        RuleCase{Rule::kStandard, "00", true}, RuleCase{Rule::kStandard, "false", true},
        RuleCase{Rule::kStandard, "no", true}, RuleCase{Rule::kPresent, nullptr, false},
        RuleCase{Rule::kPresent, "", true}, RuleCase{Rule::kPresent, "0", true},
        RuleCase{Rule::kFirstCharNotZero, nullptr, false}, RuleCase{Rule::kFirstCharNotZero, "", false},
        RuleCase{Rule::kFirstCharNotZero, "01", false}, RuleCase{Rule::kFirstCharNotZero, "1", true},
        RuleCase{Rule::kFirstCharNotZero, "yes", true}, RuleCase{Rule::kLeadingIntNonZero, nullptr, false},
        RuleCase{Rule::kLeadingIntNonZero, "1", true}, RuleCase{Rule::kLeadingIntNonZero, "yes", false},
        RuleCase{Rule::kLeadingIntNonZero, "true", false}, RuleCase{Rule::kLeadingIntNonZero, "-2x", true},
        RuleCase{Rule::kLeadingIntNonZero, "0", false},
        RuleCase{Rule::kLeadingIntNonZero, "99999999999999999999", true},
        RuleCase{Rule::kOnUnlessLeadingIntZero, nullptr, true}, RuleCase{Rule::kOnUnlessLeadingIntZero, "0", false},
        RuleCase{Rule::kOnUnlessLeadingIntZero, "no", false}, RuleCase{Rule::kOnUnlessLeadingIntZero, "3", true},
        RuleCase{Rule::kOnUnlessFirstCharZero, nullptr, true}, RuleCase{Rule::kOnUnlessFirstCharZero, "", true},
        RuleCase{Rule::kOnUnlessFirstCharZero, "0", false}, RuleCase{Rule::kOnUnlessFirstCharZero, "01", false},
        RuleCase{Rule::kOnUnlessFirstCharZero, "1", true}, RuleCase{Rule::kOnUnlessFirstCharZeroOrNo, nullptr, true},
        RuleCase{Rule::kOnUnlessFirstCharZeroOrNo, "no", false},
        RuleCase{Rule::kOnUnlessFirstCharZeroOrNo, "No", false}, RuleCase{Rule::kOnUnlessFirstCharZeroOrNo, "0", false},
        RuleCase{Rule::kOnUnlessFirstCharZeroOrNo, "yes", true}));

TEST(TriState, ThreeStates) {
  {
    ScopedEnv e("ORVIKASR_TEST_TRI", nullptr);
    EXPECT_EQ(orvikasr::orvikasr_env::tri_state("ORVIKASR_TEST_TRI"), orvikasr::orvikasr_env::TriState::kUnset);
  }
  {
    ScopedEnv e("ORVIKASR_TEST_TRI", "");
    EXPECT_EQ(orvikasr::orvikasr_env::tri_state("ORVIKASR_TEST_TRI"), orvikasr::orvikasr_env::TriState::kUnset);
  }
  {
    ScopedEnv e("ORVIKASR_TEST_TRI", "0");
    EXPECT_EQ(orvikasr::orvikasr_env::tri_state("ORVIKASR_TEST_TRI"), orvikasr::orvikasr_env::TriState::kZero);
  }
  {
    // "00" is neither empty nor exactly "0", so it lands in kOther.
    ScopedEnv e("ORVIKASR_TEST_TRI", "00");
    EXPECT_EQ(orvikasr::orvikasr_env::tri_state("ORVIKASR_TEST_TRI"), orvikasr::orvikasr_env::TriState::kOther);
  }
}

class EnvLookupTest : public ::testing::Test {
 protected:
  // The record of names already warned about outlives a single test, so it is cleared first;
  // otherwise a warning expected here could have been used up earlier.
  void SetUp() override { orvikasr::orvikasr_env::detail::reset_warned_for_tests(); }
  // Unset for the whole test, so that a value in the caller's environment can't silence the
  // warnings under test.
  ScopedEnv suppress_{"ORVIKASR_SUPPRESS_ENV_DEPRECATION", nullptr};
};

TEST_F(EnvLookupTest, CanonicalNameWinsSilently) {
  ScopedEnv a("ORVIKASR_TEST_SW_A", "canon");
  ScopedEnv b("TEST_SW_A", "bare");
  testing::internal::CaptureStderr();
  EXPECT_STREQ(orvikasr::orvikasr_env::get("ORVIKASR_TEST_SW_A", nullptr), "canon");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(EnvLookupTest, BareNameWarnsOncePerName) {
  ScopedEnv a("ORVIKASR_TEST_SW_B", nullptr);
  ScopedEnv b("TEST_SW_B", "bare");
  ScopedEnv c("OLD_TEST_SW_C", "legacy");
  testing::internal::CaptureStderr();
  EXPECT_STREQ(orvikasr::orvikasr_env::get("ORVIKASR_TEST_SW_B", nullptr), "bare");
  EXPECT_STREQ(orvikasr::orvikasr_env::get("ORVIKASR_TEST_SW_B", nullptr), "bare");
  EXPECT_STREQ(orvikasr::orvikasr_env::get("ORVIKASR_TEST_SW_C", "OLD_TEST_SW_C"), "legacy");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string first =
      "[orvikasr] warning: environment variable 'TEST_SW_B' is deprecated and will be removed in a future release; "
      "use 'ORVIKASR_TEST_SW_B' instead (the old name still works for now). Silence with "
      "ORVIKASR_SUPPRESS_ENV_DEPRECATION=1.\n";
  // Position 0 means the full message for TEST_SW_B is the first thing printed. The search after
  // its length then proves that the second lookup of that name stayed silent.
  EXPECT_EQ(err.find(first), 0u) << err;
  EXPECT_EQ(err.find("TEST_SW_B", first.size()), std::string::npos) << "warned twice";
  EXPECT_NE(err.find("'OLD_TEST_SW_C' is deprecated"), std::string::npos);
}

TEST_F(EnvLookupTest, SuppressionIsPresenceEvenEmptyOrZero) {
  for (const char* v : {"", "0"}) {
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
    ScopedEnv s("ORVIKASR_SUPPRESS_ENV_DEPRECATION", v);
    ScopedEnv b("TEST_SW_D", "1");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(orvikasr::orvikasr_env::get_flag("ORVIKASR_TEST_SW_D", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(EnvLookupTest, EmptyCanonicalValueStopsTheSearch) {
  // An empty canonical value counts as set: the lookup returns it and doesn't go on to the bare
  // TEST_SW_E, although that holds "1".
  ScopedEnv a("ORVIKASR_TEST_SW_E", "");
  ScopedEnv b("TEST_SW_E", "1");
  EXPECT_STREQ(orvikasr::orvikasr_env::get("ORVIKASR_TEST_SW_E", nullptr), "");
  EXPECT_FALSE(orvikasr::orvikasr_env::get_flag("ORVIKASR_TEST_SW_E", nullptr));
}

TEST_F(EnvLookupTest, PrefixOnlyOrUnprefixedNamesSkipTheBareForm) {
  ScopedEnv legacy("OLD_TEST_SW_F", "x");
  // Stripping the prefix here would leave an empty name, so the lookup must give null.
  EXPECT_EQ(orvikasr::orvikasr_env::get("ORVIKASR_", nullptr), nullptr);
  EXPECT_EQ(orvikasr::orvikasr_env::get("TEST_SW_UNSET_F", nullptr), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_STREQ(orvikasr::orvikasr_env::get("NOPREFIX_F", "OLD_TEST_SW_F"), "x");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(orvikasr::orvikasr_env::get(nullptr, nullptr), nullptr);
}

}  // namespace

// The engine's executables start with a short OpenMP spin unless the user
// chose a wait setting. The child is this test binary started again with a
// chosen environment; it prints what it found at main().
namespace {

std::string spin_setting_seen_by_a_child(const std::string& env_prefix) {
  // The two -u options clear both wait settings inherited from the parent before env_prefix may
  // set one again, so the result depends on the argument alone.
  const std::string out = brelvo::testkit::run_this_binary_again(
      "-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT " + env_prefix + " THREAD_WAIT_CHILD=1",
      "--gtest_also_run_disabled_tests --gtest_filter=ThreadWaitChild.DISABLED_Print 2>/dev/null");
  const auto at = out.find("spin=");
  // Takes the text from after the five characters of "spin=" to the line end. "(none)" tells a
  // child that printed nothing from one whose variable was unset, which shows as "-".
  return at == std::string::npos ? "(none)" : out.substr(at + 5, out.find('\n', at) - at - 5);
}

// Run only as the child above.
TEST(ThreadWaitChild, DISABLED_Print) {
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  std::printf("spin=%s/%s\n", spin ? spin : "-", policy ? policy : "-");
}

TEST(ThreadWait, ShortSpinByDefaultAndTheUsersSettingKept) {
  EXPECT_EQ(spin_setting_seen_by_a_child(""), "1000/-");
  EXPECT_EQ(spin_setting_seen_by_a_child("GOMP_SPINCOUNT=7"), "7/-");
  // A user who picks a wait policy gets no spin count added, hence the "-" before the slash.
  EXPECT_EQ(spin_setting_seen_by_a_child("OMP_WAIT_POLICY=active"), "-/active");
}

}  // namespace
