// Address space the node holds back for the time its memory runs out: once
// puts have filled everything, gets and removes still need a little memory
// (a new connection's buffers, an answer), and the reserve gives it to them.
// Requests that store contents are then refused at once, so that they cannot
// take it as well, until entries have been removed.
#pragma once

namespace vlm::node {

// Holds back the reserve, at start; false when it cannot be had (the node
// then runs without one). Thread-safe.
bool hold_memory_reserve() noexcept;

// Gives the reserve back, for the rest of the node to use. Called wherever
// an allocation failed. Thread-safe, allocates nothing.
void spend_memory_reserve() noexcept;

// True while the reserve is spent: requests that would store contents are
// refused with "not enough memory" without being tried.
bool memory_reserve_spent() noexcept;

// Entries were removed: memory has come back. A spent reserve is held back
// again (as far as it can be had), and contents may be stored again.
void note_memory_returned() noexcept;

} // namespace vlm::node
