// The node's entries: aliases to binary contents with an expiry, in shards
// that each have a lock of their own, so that requests on different aliases
// rarely wait for each other. No lock is held across any I/O.
//
// Every call takes now (seconds since the epoch): an entry whose expiry is
// not 0 and not after now is absent, and is dropped when met. A call that
// cannot allocate throws std::bad_alloc and leaves the store as it was.
// An entry dropped by any call counts as memory returned for the node's
// memory reserve (memory_reserve.hpp).
#pragma once

#include "content.hpp"
#include "protocol/message.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlm::node {

using protocol::status;

class store {
public:
    explicit store(std::size_t shard_count = 256);

    // Contents are kept as they are given, and handed out shared, never
    // copied.

    // Fails with already_exists when the alias is present.
    status put(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now);
    // Creates or replaces.
    status update(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now);
    status get(std::string_view alias, std::uint64_t now, content &value);
    // Stores value and gives the previous content (empty when the alias was absent).
    status get_update(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now,
                      content &previous);
    // Stores value only when the present content equals comparand.
    status compare_and_swap(std::string_view alias, content value, std::string_view comparand, std::uint64_t expiry,
                            std::uint64_t now, content &previous);
    status remove(std::string_view alias, std::uint64_t now);
    status remove_if(std::string_view alias, std::string_view comparand, std::uint64_t now);
    void remove_all();
    // The present aliases that start with prefix, in ascending byte order.
    std::vector<std::string> prefix_get(std::string_view prefix, std::uint64_t now);
    // expiry 0: never expires; an expiry not after now removes the entry.
    status set_expiry(std::string_view alias, std::uint64_t expiry, std::uint64_t now);
    status get_expiry(std::string_view alias, std::uint64_t now, std::uint64_t &expiry);
    // Drops every expired entry, so that entries nobody asks for again do not
    // hold memory.
    void remove_expired(std::uint64_t now);

    struct totals {
        std::uint64_t entries = 0;
        std::uint64_t bytes = 0; // aliases and contents
    };
    // The live entries: expired ones are dropped first, so that they are
    // absent from the totals as from every other call.
    totals count(std::uint64_t now);

private:
    struct entry {
        content value;
        std::uint64_t expiry = 0;
    };
    using entry_map = std::unordered_map<std::string, entry>;
    // The entries with an expiry, soonest first, each by its key in the map
    // (a key stays where it is when the map rehashes): the sweep reads only
    // those that are due, however many entries never expire.
    using expiry_index = std::set<std::pair<std::uint64_t, const std::string *>>;
    struct alignas(64) shard {
        std::mutex lock;
        entry_map entries;
        expiry_index expiring;
        std::uint64_t bytes = 0;
    };

    shard &shard_of(std::string_view alias);
    // Runs act(shard, entry) on the live entry of alias under its shard's
    // lock; not_found when there is none.
    template <typename Act>
    status with_live(std::string_view alias, std::uint64_t now, Act &&act);
    // The live entry of alias in a locked shard, or end(); drops an expired one.
    static entry_map::iterator find_live(shard &where, std::string_view alias, std::uint64_t now);
    // Drops the entry at at, the one way entries leave a shard but remove_all.
    static void erase(shard &where, entry_map::iterator at);
    // Drops every expired entry of a locked shard.
    static void drop_expired(shard &where, std::uint64_t now);
    // Throws std::bad_alloc, the entry unchanged, when the index cannot grow.
    static void set_entry_expiry(shard &where, entry_map::iterator at, std::uint64_t expiry);
    // Stores value in the entry at at and gives the content it held; on
    // std::bad_alloc the entry is unchanged.
    static content replace_content(shard &where, entry_map::iterator at, content value, std::uint64_t expiry);
    // On std::bad_alloc nothing is inserted.
    static void insert(shard &where, std::string_view alias, content value, std::uint64_t expiry);

    std::unique_ptr<shard[]> shards_;
    std::size_t shard_count_;
};

} // namespace vlm::node
