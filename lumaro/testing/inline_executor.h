// An executor for tests that runs work at once on the caller's thread, or
// refuses it with an exception as a pool does when memory runs out.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <new>

namespace lumaro::testing {

class InlineExecutor {
 public:
  InlineExecutor(boost::asio::execution_context& context, bool refuseWork = false)
      : context_(&context), refuseWork_(refuseWork) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return *context_;
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  InlineExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  template <typename Work>
  void execute(Work&& work) const {
    if (refuseWork_) throw std::bad_alloc();
    work();
  }

  bool operator==(const InlineExecutor&) const noexcept = default;

 private:
  boost::asio::execution_context* context_;
  bool refuseWork_;
};

}  // namespace lumaro::testing
