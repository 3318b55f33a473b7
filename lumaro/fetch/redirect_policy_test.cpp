// Tests of the decisions a fetch makes on each answer.
#include "lumaro/fetch/redirect_policy.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

// Checks the two decisions of the redirect policy separately. A table of status and Location pairs
// runs through stepAfterHeaders as one parameterized test, while plain tests call redirectTarget
// for the length of a chain and for targets it must refuse.
struct StepCase {
  long status;
  const char* location;
  HopStep expected;
};

// gtest finds this overload through the parameter's namespace and prints the row with it when a
// case fails.
void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.status << " Location \"" << c.location << "\"";
}

class StepAfterHeadersTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepAfterHeadersTest, Table) {
  const StepCase& c = GetParam();
  HeaderBlock block;
  // Location is the only field of the block that stepAfterHeaders reads, so the others keep their
  // defaults.
  block.Location = c.location;
  EXPECT_EQ(stepAfterHeaders(c.status, block), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StepAfterHeadersTest,
    ::testing::Values(StepCase{100, "", HopStep::interim}, StepCase{103, "/x", HopStep::interim},
                      StepCase{200, "", HopStep::body}, StepCase{200, "/x", HopStep::body},
                      StepCase{301, "/x", HopStep::redirect},
                      StepCase{302, "/x", HopStep::redirect},
                      StepCase{303, "/x", HopStep::redirect},
                      StepCase{307, "/x", HopStep::redirect},
                      StepCase{308, "/x", HopStep::redirect},
                      // a redirect status without a target is the final answer
                      StepCase{302, "", HopStep::non200},
                      // statuses that look like redirects but are not followed
                      StepCase{300, "/x", HopStep::non200}, StepCase{304, "/x", HopStep::non200},
                      StepCase{305, "/x", HopStep::non200}, StepCase{306, "/x", HopStep::non200},
                      StepCase{201, "/x", HopStep::non200}, StepCase{204, "", HopStep::non200},
                      StepCase{206, "", HopStep::non200}, StepCase{404, "", HopStep::non200},
                      StepCase{500, "", HopStep::non200}));

TEST(RedirectTarget, NinthIsFollowedTenthStops) {
  // The count includes the answer being handled: 9 >= 10 is false, so this one is followed, while
  // 10 >= 10 stops the next.
  Result<std::string> ninth = redirectTarget(maxRedirectAnswers - 1, "/9", "http://h/8");
  ASSERT_TRUE(ninth.ok()) << ninth.error().message();
  EXPECT_EQ(*ninth, "http://h/9");
  // The limit is tested before the target is parsed, so even the valid "/10" yields the limit's
  // message.
  Result<std::string> tenth = redirectTarget(maxRedirectAnswers, "/10", "http://h/9");
  ASSERT_FALSE(tenth.ok());
  EXPECT_EQ(tenth.error().message(), "stopped after 10 redirects");
}

TEST(RedirectTarget, TargetIsParsedAsStrictlyAsTheFirstUrl) {
  // A count of 1 is well below the limit, so each refusal has to come from normalizeUrl: a scheme,
  // a cut-off escape and a control character.
  for (const char* location : {"ftp://h/x", "/a%2", "/a\x01"}) {
    EXPECT_FALSE(redirectTarget(1, location, "http://h/").ok()) << location;
  }
}

}  // namespace
}  // namespace lumaro
