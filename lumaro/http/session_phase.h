// Where one client connection stands, as a small state machine.
#pragma once

#include <cstdint>

namespace lumaro {

// The phases of a session (BasicSession), each with its own bound:
//
//   opening      made, not yet started on its thread; not in the registry.
//   idle         waits for the first byte of a request (deadlines.Idle,
//                which the shard's IdleSweep keeps); the registry holds it
//                as idle, so a shortage of descriptors may close it.
//   readingHead  until the head is complete: deadlines.Head from its first
//                byte.
//   readingBody  until the first JSON value ends ("100 Continue" sent first
//                when the client waits for it): deadlines.BodyStall between
//                reads, at most limits::maxBodyBytes, and body bytes beyond
//                limits::bodyAllowance charged to the memory budget.
//   handling     the fetch and conversion run: no deadline; a read stays
//                outstanding, up to limits::maxReadAheadBytes, so that a
//                client that leaves is seen at once.
//   answerReady  the answer came while that read was outstanding; the read
//                was cancelled and its end is awaited.
//   departed     the client left while its request was handled: the socket
//                is closed, and the session waits as departed in the registry
//                until the answer comes to be dropped.
//   draining     the rest of the body is read and dropped before the answer,
//                at most limits::maxDrainBytes.
//   answering    the answer is written: deadlines.SendStall between writes
//                that move bytes, once the first write has not taken it all.
//   lingering    after a closing answer: the sending side is shut and what
//                the client still sends is dropped for limits::lingerTime.
//   closed       the socket is closed and the session has left the registry;
//                completions that come do nothing. Final.
//
// After answering comes idle (or readingHead, when the next request's bytes
// are already read) on a kept-alive connection, else lingering.
//
// Invariant: the registry's standing is placeOf(phase), always; a session
// moves only by moveAllowed steps. Every phase may fall to closed (a
// deadline, a reset, an exception); departed falls there only when its
// answer comes, since the fetch holds the session until then. Completions
// of the stream are acted on exactly while socketClosed(phase) is false.
enum class SessionPhase : std::uint8_t {
  opening,
  idle,
  readingHead,
  readingBody,
  handling,
  answerReady,
  departed,
  draining,
  answering,
  lingering,
  closed,
};

// Where a phase stands in the registry of its thread.
enum class RegistryPlace : std::uint8_t {
  none,      // not in it
  busy,      // a request is read, handled or answered
  idle,      // no byte of a next request yet
  departed,  // the client left; the fetch runs on
};

RegistryPlace placeOf(SessionPhase phase);

// Whether a session may move from one phase to the other.
bool moveAllowed(SessionPhase from, SessionPhase to);

// Whether the socket is closed in phase, so that completions that come do
// nothing.
inline bool socketClosed(SessionPhase phase) {
  return phase == SessionPhase::departed || phase == SessionPhase::closed;
}

}  // namespace lumaro
