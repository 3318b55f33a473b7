// Tests of the body slices kept for reuse: a request takes the slice the
// last one gave back, and the spares stay few and on their own thread.
#include "lumaro/http/body_slice.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

TEST(BodySlice, TheSliceGivenBackIsTheNextTaken) {
  BodySlice first = takeBodySlice();
  ASSERT_NE(first, nullptr);
  BodySliceBytes* address = first.get();
  first.reset();
  BodySlice second = takeBodySlice();
  EXPECT_EQ(second.get(), address);
}

TEST(BodySlice, OnlyAFewAreKept) {
  std::vector<BodySlice> taken;
  for (std::size_t i = 0; i < 3 * bodyslice::Spares::kept; ++i) taken.push_back(takeBodySlice());
  taken.clear();
  EXPECT_EQ(bodyslice::spares().slices.size(), bodyslice::Spares::kept);
  std::set<BodySliceBytes*> distinct;
  for (std::size_t i = 0; i < bodyslice::Spares::kept; ++i) {
    taken.push_back(takeBodySlice());
    distinct.insert(taken.back().get());
  }
  EXPECT_EQ(distinct.size(), bodyslice::Spares::kept);
  EXPECT_TRUE(bodyslice::spares().slices.empty());
}

// A slice let go on another thread is kept there, and freed when that
// thread ends; this thread's spares are untouched.
TEST(BodySlice, SparesBelongToTheThreadThatGaveThemBack) {
  bodyslice::spares().slices.clear();
  BodySlice slice = takeBodySlice();
  std::size_t keptThere = 0;
  std::thread other([&] {
    slice.reset();
    keptThere = bodyslice::spares().slices.size();
  });
  other.join();
  EXPECT_EQ(keptThere, 1u);
  EXPECT_TRUE(bodyslice::spares().slices.empty());
}

}  // namespace
}  // namespace lumaro
