// Address space the node holds back for the time its memory runs out: once
// puts have filled everything, gets and removes still need a little memory
// (a new connection's buffers, an answer), and the reserve gives it to them.
// After memory ran out, requests that store contents are refused, so that
// they cannot take that memory as well, until memory has come back: an
// entry was dropped, or address space is free beyond the whole reserve.
// The reserve is then held back again, as much of it as can be had.
#pragma once

namespace vlm::node {

// Holds back what is missing of the reserve, as far as the address space
// allows, and ends a refusal of contents when memory has come back. At the
// start and once a second. Thread-safe, allocates nothing.
void hold_memory_reserve() noexcept;

// Gives the reserve back, for the rest of the node to use, and refuses
// contents from now on. Called wherever an allocation failed. Thread-safe,
// allocates nothing.
void spend_memory_reserve() noexcept;

// True when contents may be stored: memory has not run out lately, or has
// come back since. One atomic read unless memory ran out. Thread-safe,
// allocates nothing.
bool memory_for_contents() noexcept;

// An entry was dropped: its memory is there for new contents, which may be
// stored again once the reserve is held back. Thread-safe, allocates nothing.
void note_memory_returned() noexcept;

} // namespace vlm::node
