// Which of an I/O thread's requests in handling have their client watched
// for leaving.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace lumaro {

// Seeing a client leave while its request is handled takes a read kept
// outstanding on its socket, and that read's cancelling when the answer
// comes: a system call and a turn of the io_context each, on every request.
// Most requests are answered within milliseconds, long before a departure
// matters (a fetch hears of an abandoned client only at its next periodic
// check), so a request's client is watched only once its handling has
// lasted the delay.
//
// Waiting requests are kept in the order they began, in a list threaded
// through them, so that coming and going allocates nothing. One per I/O
// thread and used on its thread only. It outlives the io_context, whose end
// destroys the sessions that are still waiting (each leaves as it goes);
// its timer runs from run() to stop().
class DepartureWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A request in handling, as the watch sees it.
  class Handled {
   public:
    // Its handling has lasted the delay: watch its client from now on.
    virtual void watchClient() = 0;

   protected:
    ~Handled() = default;

   private:
    friend class DepartureWatch;
    Clock::time_point since_{};
    Handled* prev_ = nullptr;
    Handled* next_ = nullptr;
    bool waiting_ = false;
  };

  explicit DepartureWatch(std::chrono::milliseconds delay) : delay_(delay) {}
  ~DepartureWatch() { stop(); }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

  // From now on due requests are told on ioc's thread.
  void run(boost::asio::io_context& ioc);
  // Nothing is told any more; for before the io_context goes.
  void stop();

  // handled's client is to be watched from delay after began on, unless it
  // leaves first.
  void watchLater(Handled& handled, Clock::time_point began = Clock::now());
  // handled's answer came, or it ends; nothing when it does not wait.
  void leave(Handled& handled);
  // How many wait: a walk of the list, for tests.
  std::size_t waiting() const {
    std::size_t count = 0;
    for (const Handled* at = first_; at; at = at->next_) ++count;
    return count;
  }
  // Tells every request whose handling began at or before now - delay, the
  // oldest first, and takes it off the list.
  void tellDue(Clock::time_point now);

 private:
  void arm();

  std::chrono::milliseconds delay_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  Handled* first_ = nullptr;
  Handled* last_ = nullptr;
};

}  // namespace lumaro
