// Tests of how an answer reaches its connection's thread.
#include "lumaro/http/answer_handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

namespace asio = boost::asio;

// The callback is built and called inside a handler that run() is executing, so home's executor
// reports running_in_this_thread() and take runs inside done().
TEST(HandOnTo, AnAnswerMadeOnTheHomeThreadIsTakenAtOnce) {
  asio::io_context home;
  std::vector<std::string> seen;
  asio::post(home, [&] {
    AnswerCallback done = handOnTo(home.get_executor(), [&](Answer answer) {
      seen.push_back(answer.Body);
    });
    // The order in seen is the proof: a posted answer would put "after the call" first.
    done(relayAnswer("text/plain", "first"));
    seen.push_back("after the call");
  });
  home.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "after the call"}));
}

TEST(HandOnTo, AnAnswerMadeElsewhereRunsOnTheHomeThreadLater) {
  asio::io_context home;
  std::thread::id takenOn;
  bool taken = false;
  AnswerCallback done = handOnTo(home.get_executor(), [&](Answer answer) {
    taken = answer.Body == "converted";
    takenOn = std::this_thread::get_id();
  });
  std::thread elsewhere([&] { done(pngAnswer("converted")); });
  // Joining first means the post has been queued and taken can be read without a race; nothing has
  // run home yet.
  elsewhere.join();
  EXPECT_FALSE(taken) << "taken before the home thread ran";
  home.run();
  EXPECT_TRUE(taken);
  EXPECT_EQ(takenOn, std::this_thread::get_id());
}

// Outside any handler, and on an executor that is not an io_context's own,
// the answer is always posted.
TEST(HandOnTo, AnythingButTheRunningHomeIsPostedTo) {
  asio::io_context home;
  int outside = 0;
  // The callback is a temporary that dies with this statement; the posted handler has moved take
  // and the answer into itself, so both last until run().
  handOnTo(home.get_executor(), [&](Answer) { ++outside; })(Answer());
  EXPECT_EQ(outside, 0) << "the home io_context was not running on this thread";
  int onStrand = 0;
  // The handler below does run on home's thread, but the executor handed over wraps a strand, so
  // target() finds no io_context executor and returns null.
  auto strand = asio::make_strand(home);
  asio::post(strand, [&] {
    handOnTo(strand, [&](Answer) { ++onStrand; })(Answer());
    EXPECT_EQ(onStrand, 0) << "a strand is not recognised as home";
  });
  home.run();
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(onStrand, 1);
}

}  // namespace
}  // namespace lumaro
