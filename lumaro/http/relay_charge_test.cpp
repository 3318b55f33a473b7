// A relay through the whole service charges its body to the memory budget
// and gives it back without the budget's lock once its thread holds credit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/memory_budget.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::FakeUpstream;
using testing::imgBody;
using testing::SeenRequest;

void expectRelayed(std::uint16_t port, const std::string& url, const std::string& body) {
  auto relayed = testing::postOnce(port, "/process", imgBody(url));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->StatusCode, 200);
  EXPECT_TRUE(relayed->Body == body);
}

TEST(RelayChargeTest, RelaysTakeNoLockOfTheBudgetOnceTheirThreadHoldsCredit) {
  const std::string body(10 * 1024, 'r');
  FakeUpstream upstream([&body](const SeenRequest&) { return testing::okReply("image/x", body); });
  // The budget of a 2 GiB container: credit blocks of 1 MiB.
  auto budget = std::make_shared<MemoryBudget>(std::uint64_t{1320} << 20);
  ServerOptions options{1, 1};
  options.Budget = budget;
  auto server = testing::startTestServer(options);
  ASSERT_TRUE(server);

  // The first relay gives the one I/O thread its credit.
  expectRelayed(server->port(), upstream.url("/first"), body);
  ASSERT_TRUE(eventually([&] { return budget->inUse() == 0; }));
  const std::uint64_t locksBefore = budget->lockAcquisitions();
  for (int i = 0; i < 50; ++i) expectRelayed(server->port(), upstream.url("/r"), body);
  const std::uint64_t locks = budget->lockAcquisitions() - locksBefore;
  EXPECT_EQ(locks, 0u) << "50 relays of 10 KiB";
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
}

}  // namespace
}  // namespace lumaro
