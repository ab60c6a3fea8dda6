/*
 * Keeps entries in a fixed number of shards. Each shard has its own mutex, an alias-keyed map, an
 * expiry index of (expiry, key address) records and a byte total. An expiry of 0 means the entry
 * never expires. Expired entries go lazily when find_live meets them, and in sweeps from the
 * earliest expiry by remove_expired and count. Alias operations lock one shard. Whole-store
 * operations lock each shard in turn, so their results never come from one moment across all
 * shards.
 */
#include "store.hpp"

#include "memory_reserve.hpp"

#include <algorithm>
#include <functional>
#include <new>

namespace vlm::node {
namespace {

// An entry expires at its expiry second itself: with expiry 100, it is gone at now 100.
bool expired(std::uint64_t expiry, std::uint64_t now) { return expiry != 0 && expiry <= now; }

// The map is keyed by std::string; reusing one key string per thread spares
// an allocation per lookup for aliases longer than the small-string buffer.
const std::string &key_of(std::string_view alias)
{
    // thread_local, so workers never share the buffer. The returned reference is valid only until
    // the next key_of call on the same thread.
    thread_local std::string key;
    key.assign(alias);
    return key;
}

} // namespace

store::store(std::size_t shard_count) : shards_(new shard[shard_count]), shard_count_(shard_count) {}

store::shard &store::shard_of(std::string_view alias)
{
    // shard_of divides by shard_count_, so the store needs at least one shard.
    return shards_[std::hash<std::string_view>{}(alias) % shard_count_];
}

store::entry_map::iterator store::find_live(shard &where, std::string_view alias, std::uint64_t now)
{
    // An expired hit is erased on the spot and reported as absent.
    const auto found = where.entries.find(key_of(alias));
    if (found == where.entries.end() || !expired(found->second.expiry, now))
        return found;
    erase(where, found);
    return where.entries.end();
}

void store::erase(shard &where, entry_map::iterator at)
{
    where.bytes -= at->first.size() + at->second.value.size();
    if (at->second.expiry != 0)
        where.expiring.erase({at->second.expiry, &at->first});
    where.entries.erase(at);
    note_memory_returned();
}

void store::set_entry_expiry(shard &where, entry_map::iterator at, std::uint64_t expiry)
{
    const std::uint64_t before = at->second.expiry;
    if (expiry == before)
        return;
    if (before == 0) {
        where.expiring.emplace(expiry, &at->first);
    } else if (expiry == 0) {
        where.expiring.erase({before, &at->first});
    } else {
        // The record moves to its new place without a new allocation.
        auto record = where.expiring.extract({before, &at->first});
        record.value().first = expiry;
        where.expiring.insert(std::move(record));
    }
    at->second.expiry = expiry;
}

content store::replace_content(shard &where, entry_map::iterator at, content value, std::uint64_t expiry)
{
    // The expiry is set before the swap. If it throws, the entry still holds its old value.
    set_entry_expiry(where, at, expiry);
    where.bytes = where.bytes - at->second.value.size() + value.size();
    // The old content goes back to the caller, as get_update's previous.
    std::swap(at->second.value, value);
    return value;
}

void store::insert(shard &where, std::string_view alias, content value, std::uint64_t expiry)
{
    // Callers have already checked the alias is absent, so emplace inserts.
    const auto at = where.entries.emplace(std::string(alias), entry{std::move(value), 0}).first;
    try {
        set_entry_expiry(where, at, expiry);
    } catch (const std::bad_alloc &) {
        where.entries.erase(at);
        throw;
    }
    where.bytes += alias.size() + at->second.value.size();
}

template <typename Act>
status store::with_live(std::string_view alias, std::uint64_t now, Act &&act)
{
    shard &where = shard_of(alias);
    const std::lock_guard<std::mutex> held(where.lock);
    const auto found = find_live(where, alias, now);
    if (found == where.entries.end())
        return status::not_found;
    return act(where, found);
}

status store::put(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now)
{
    shard &where = shard_of(alias);
    const std::lock_guard<std::mutex> held(where.lock);
    // An expired entry with the same alias is erased by find_live, so put succeeds over it.
    if (find_live(where, alias, now) != where.entries.end())
        return status::already_exists;
    insert(where, alias, std::move(value), expiry);
    return status::success;
}

status store::update(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now)
{
    content previous;
    // update inserts when the alias is absent, so it never answers not_found. The previous content
    // is dropped.
    return get_update(alias, std::move(value), expiry, now, previous);
}

status store::get(std::string_view alias, std::uint64_t now, content &value)
{
    return with_live(alias, now, [&](shard &, entry_map::iterator found) {
        value = found->second.value;
        return status::success;
    });
}

status store::get_update(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now,
                         content &previous)
{
    shard &where = shard_of(alias);
    const std::lock_guard<std::mutex> held(where.lock);
    const auto found = find_live(where, alias, now);
    if (found == where.entries.end()) {
        // An insertion reports an empty previous content.
        previous = content();
        insert(where, alias, std::move(value), expiry);
        return status::success;
    }
    previous = replace_content(where, found, std::move(value), expiry);
    return status::success;
}

status store::compare_and_swap(std::string_view alias, content value, std::string_view comparand, std::uint64_t expiry,
                               std::uint64_t now, content &previous)
{
    return with_live(alias, now, [&](shard &where, entry_map::iterator found) {
        // Compares the stored bytes exactly; on a mismatch the entry is left untouched.
        if (found->second.value.bytes() != comparand)
            return status::no_match;
        previous = replace_content(where, found, std::move(value), expiry);
        return status::success;
    });
}

status store::remove(std::string_view alias, std::uint64_t now)
{
    return with_live(alias, now, [&](shard &where, entry_map::iterator found) {
        erase(where, found);
        return status::success;
    });
}

status store::remove_if(std::string_view alias, std::string_view comparand, std::uint64_t now)
{
    return with_live(alias, now, [&](shard &where, entry_map::iterator found) {
        if (found->second.value.bytes() != comparand)
            return status::no_match;
        erase(where, found);
        return status::success;
    });
}

void store::remove_all()
{
    for (std::size_t i = 0; i < shard_count_; ++i) {
        // The maps are swapped out under the lock and freed after it is released, so other threads
        // are not kept waiting while entries are destroyed.
        entry_map emptied;
        expiry_index unindexed;
        {
            const std::lock_guard<std::mutex> held(shards_[i].lock);
            emptied.swap(shards_[i].entries);
            unindexed.swap(shards_[i].expiring);
            shards_[i].bytes = 0;
        }
        // emptied frees its entries here, outside the lock.
    }
    note_memory_returned();
}

std::vector<std::string> store::prefix_get(std::string_view prefix, std::uint64_t now)
{
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        const std::lock_guard<std::mutex> held(shards_[i].lock);
        for (const auto &[alias, stored] : shards_[i].entries)
            if (!expired(stored.expiry, now) && std::string_view(alias).substr(0, prefix.size()) == prefix)
                aliases.push_back(alias);
    }
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    std::sort(aliases.begin(), aliases.end());
    return aliases;
}

status store::set_expiry(std::string_view alias, std::uint64_t expiry, std::uint64_t now)
{
    return with_live(alias, now, [&](shard &where, entry_map::iterator found) {
        // An expiry already past removes the entry at once, yet still answers success. For
        // example, expiry 50 at now 100 erases it. An expiry of 0 clears the expiry.
        if (expired(expiry, now))
            erase(where, found);
        else
            set_entry_expiry(where, found, expiry);
        return status::success;
    });
}

status store::get_expiry(std::string_view alias, std::uint64_t now, std::uint64_t &expiry)
{
    return with_live(alias, now, [&](shard &, entry_map::iterator found) {
        expiry = found->second.expiry;
        return status::success;
    });
}

void store::drop_expired(shard &where, std::uint64_t now)
{
    // Relies on the index's first record having the earliest expiry, so the loop stops at the
    // first record that has not yet expired.
    while (!where.expiring.empty() && where.expiring.begin()->first <= now)
        erase(where, where.entries.find(*where.expiring.begin()->second));
}

void store::remove_expired(std::uint64_t now)
{
    for (std::size_t i = 0; i < shard_count_; ++i) {
        const std::lock_guard<std::mutex> held(shards_[i].lock);
        drop_expired(shards_[i], now);
    }
}

store::totals store::count(std::uint64_t now)
{
    totals sum;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        const std::lock_guard<std::mutex> held(shards_[i].lock);
        // Expired entries are dropped first, so the totals count only live entries.
        drop_expired(shards_[i], now);
        sum.entries += shards_[i].entries.size();
        sum.bytes += shards_[i].bytes;
    }
    return sum;
}

} // namespace vlm::node
