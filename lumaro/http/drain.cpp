// The graceful stop across the I/O threads.
#include "lumaro/http/drain.h"

namespace lumaro {

Drain::Drain(IoShards& shards, std::chrono::milliseconds bound, Begun begun, Finished finished)
    : shards_(shards),
      bound_(bound),
      begun_(std::move(begun)),
      finished_(std::move(finished)),
      boundTimer_(shards.front()->Ioc) {}

void Drain::begin() {
  if (!moves_.begin()) return;
  begun_();
  boundTimer_.expires_after(bound_);
  boundTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) cutShort();
  });
  // Fetches of departed clients are not waited for: nobody waits for their
  // answer.
  askEveryShard(
      shards_, shards_.front()->Ioc,
      [](IoShard& shard, std::size_t, const ShardReply& reply) { shard.Registry.drain(reply); },
      [this] { finish(true); });
}

void Drain::finish(bool drained) {
  if (!moves_.finish(drained)) return;
  boundTimer_.cancel();
  finished_(drained);
}

}  // namespace lumaro
