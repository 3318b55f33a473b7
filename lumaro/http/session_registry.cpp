// The live client connections of one I/O thread, by what each is doing.
#include "lumaro/http/session_registry.h"

#include <algorithm>
#include <vector>

namespace lumaro {

// Keeps one thread's connections in four linked lists, one per standing, and picks from them those
// to close, time out or abandon. Each connection carries its standing, its list position and a
// time, so finding it for a move or removal needs no search. Shedding takes from the front of the
// idle and departed lists, where the oldest times stand. During a drain, a removal or departure
// that leaves no busy or idle connection runs the waiting callback.
void SessionRegistry::add(LiveConnection* connection) {
  std::list<LiveConnection*>& busy = listOf(Standing::busy);
  connection->standing_ = Standing::busy;
  connection->place_ = busy.insert(busy.end(), connection);
}

void SessionRegistry::remove(LiveConnection* connection) {
  forget(connection);
  notifyIfEmpty();
}

void SessionRegistry::forget(LiveConnection* connection) {
  listOf(connection->standing_).erase(connection->place_);
}

void SessionRegistry::move(LiveConnection* connection, Standing standing,
                           std::list<LiveConnection*>::iterator position) {
  // Splicing relinks the existing node, so place_ stays valid in the new list. The old standing
  // names the source list and may be overwritten only afterwards.
  listOf(standing).splice(position, listOf(connection->standing_), connection->place_);
  connection->standing_ = standing;
}

void SessionRegistry::markBusy(LiveConnection* connection) {
  if (connection->standing_ == Standing::busy) return;
  move(connection, Standing::busy, listOf(Standing::busy).end());
}

void SessionRegistry::markIdle(LiveConnection* connection, Clock::time_point now) {
  connection->since_ = now;
  // Appended without comparing times, so the list stays sorted only while successive values of now
  // do not go backwards.
  move(connection, Standing::idle, listOf(Standing::idle).end());
}

void SessionRegistry::markDeparted(LiveConnection* connection, Clock::time_point fetchStarted) {
  connection->since_ = fetchStarted;
  // Clients mostly leave in the order their fetches began, so the place is
  // nearly always at the end.
  std::list<LiveConnection*>& departed = listOf(Standing::departed);
  auto position = departed.end();
  while (position != departed.begin() && (*std::prev(position))->since_ > fetchStarted) {
    // With fetches begun at 10, 20 and 40, one begun at 30 steps back once and lands before 40.
    // Equal starts keep the order in which they were marked.
    --position;
  }
  move(connection, Standing::departed, position);
  // Nobody waits for its answer, the drain included.
  notifyIfEmpty();
}

// Closing a connection removes it from the list, so the victims are taken
// first.
std::vector<LiveConnection*> SessionRegistry::longestIdle(std::size_t count,
                                                          Clock::time_point idleBefore) {
  std::vector<LiveConnection*> victims;
  for (LiveConnection* connection : listOf(Standing::idle)) {
    // The longest idle come first, so the first one too recent ends the search. With times 5, 8
    // and 12 and idleBefore 12, only 5 and 8 are taken.
    if (victims.size() == count || connection->since_ >= idleBefore) break;
    victims.push_back(connection);
  }
  return victims;
}

std::size_t SessionRegistry::closeIdle(std::size_t count, Clock::time_point idleBefore) {
  const std::vector<LiveConnection*> victims = longestIdle(count, idleBefore);
  for (LiveConnection* connection : victims) connection->closeIdle();
  return victims.size();
}

std::size_t SessionRegistry::endIdleBefore(Clock::time_point idleBefore) {
  // Passing the whole idle count lifts the cap, leaving only the time to decide.
  const std::vector<LiveConnection*> victims = longestIdle(idle(), idleBefore);
  for (LiveConnection* connection : victims) connection->idleTimedOut();
  return victims.size();
}

std::vector<SessionRegistry::Clock::time_point> SessionRegistry::idleSince(
    std::size_t count) const {
  std::vector<Clock::time_point> since;
  for (const LiveConnection* connection : lists_[static_cast<std::size_t>(Standing::idle)]) {
    if (since.size() == count) break;
    since.push_back(connection->since_);
  }
  return since;
}

std::size_t SessionRegistry::abandonDeparted(std::size_t count) {
  std::size_t abandoned = 0;
  std::list<LiveConnection*>& departed = listOf(Standing::departed);
  while (abandoned < count && !departed.empty()) {
    LiveConnection* connection = departed.front();
    // Moved before it is told, so the loop's next front() is another connection and this one is
    // not abandoned twice.
    move(connection, Standing::abandoned, listOf(Standing::abandoned).end());
    connection->abandonFetch();
    ++abandoned;
  }
  return abandoned;
}

std::size_t SessionRegistry::withClient() const {
  return lists_[static_cast<std::size_t>(Standing::busy)].size() +
         lists_[static_cast<std::size_t>(Standing::idle)].size();
}

std::size_t SessionRegistry::departed() const {
  // Abandoned ones count until they are removed: with two departed and one abandoned this gives 3,
  // while abandonable() gives 2.
  return lists_[static_cast<std::size_t>(Standing::departed)].size() +
         lists_[static_cast<std::size_t>(Standing::abandoned)].size();
}

std::size_t SessionRegistry::abandonable() const {
  return lists_[static_cast<std::size_t>(Standing::departed)].size();
}

void SessionRegistry::drain(std::function<void()> whenEmpty) {
  // Set before any connection is asked to close, so that a removal during the loop below can
  // already report the end.
  draining_ = true;
  whenEmpty_ = std::move(whenEmpty);
  // Closing a connection removes it from its list, so walk a copy. Nothing
  // is destroyed meanwhile: closing only cancels operations whose handlers
  // run later.
  std::vector<LiveConnection*> connections(listOf(Standing::busy).begin(),
                                           listOf(Standing::busy).end());
  connections.insert(connections.end(), listOf(Standing::idle).begin(),
                     listOf(Standing::idle).end());
  for (LiveConnection* connection : connections) connection->closeAfterAnswer();
  notifyIfEmpty();
}

void SessionRegistry::notifyIfEmpty() {
  if (!draining_ || withClient() != 0 || !whenEmpty_) return;
  // Taken out and cleared before the call, so that a removal made by the callback itself cannot
  // run it again.
  auto whenEmpty = std::move(whenEmpty_);
  whenEmpty_ = nullptr;
  whenEmpty();
}

}  // namespace lumaro
