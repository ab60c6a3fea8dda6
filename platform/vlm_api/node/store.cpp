#include "store.hpp"

#include <algorithm>
#include <functional>

namespace vlm::node {
namespace {

bool expired(std::uint64_t expiry, std::uint64_t now) { return expiry != 0 && expiry <= now; }

// The map is keyed by std::string; reusing one key string per thread spares
// an allocation per lookup for aliases longer than the small-string buffer.
const std::string &key_of(std::string_view alias)
{
    thread_local std::string key;
    key.assign(alias);
    return key;
}

} // namespace

store::store(std::size_t shard_count) : shards_(new shard[shard_count]), shard_count_(shard_count) {}

store::shard &store::shard_of(std::string_view alias)
{
    return shards_[std::hash<std::string_view>{}(alias) % shard_count_];
}

store::entry_map::iterator store::find_live(shard &where, std::string_view alias, std::uint64_t now)
{
    const auto found = where.entries.find(key_of(alias));
    if (found == where.entries.end() || !expired(found->second.expiry, now))
        return found;
    erase(where, found);
    return where.entries.end();
}

void store::erase(shard &where, entry_map::iterator at)
{
    where.bytes -= at->first.size() + at->second.value.size();
    where.expiring -= at->second.expiry != 0;
    where.entries.erase(at);
}

void store::set_entry_expiry(shard &where, entry &target, std::uint64_t expiry)
{
    where.expiring = where.expiring - (target.expiry != 0) + (expiry != 0);
    target.expiry = expiry;
}

content store::replace_content(shard &where, entry &target, content value, std::uint64_t expiry)
{
    where.bytes = where.bytes - target.value.size() + value.size();
    std::swap(target.value, value);
    set_entry_expiry(where, target, expiry);
    return value;
}

void store::insert(shard &where, std::string_view alias, content value, std::uint64_t expiry)
{
    where.bytes += alias.size() + value.size();
    where.expiring += expiry != 0;
    where.entries.emplace(std::string(alias), entry{std::move(value), expiry});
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
    if (find_live(where, alias, now) != where.entries.end())
        return status::already_exists;
    insert(where, alias, std::move(value), expiry);
    return status::success;
}

status store::update(std::string_view alias, content value, std::uint64_t expiry, std::uint64_t now)
{
    content previous;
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
        previous = content();
        insert(where, alias, std::move(value), expiry);
        return status::success;
    }
    previous = replace_content(where, found->second, std::move(value), expiry);
    return status::success;
}

status store::compare_and_swap(std::string_view alias, content value, std::string_view comparand, std::uint64_t expiry,
                               std::uint64_t now, content &previous)
{
    return with_live(alias, now, [&](shard &where, entry_map::iterator found) {
        if (found->second.value.bytes() != comparand)
            return status::no_match;
        previous = replace_content(where, found->second, std::move(value), expiry);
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
        entry_map emptied;
        {
            const std::lock_guard<std::mutex> held(shards_[i].lock);
            emptied.swap(shards_[i].entries);
            shards_[i].bytes = 0;
            shards_[i].expiring = 0;
        }
        // emptied frees its entries here, outside the lock.
    }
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
        if (expired(expiry, now))
            erase(where, found);
        else
            set_entry_expiry(where, found->second, expiry);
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
    if (where.expiring == 0)
        return;
    for (auto at = where.entries.begin(); at != where.entries.end();) {
        const auto next = std::next(at);
        if (expired(at->second.expiry, now))
            erase(where, at);
        at = next;
    }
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
        drop_expired(shards_[i], now);
        sum.entries += shards_[i].entries.size();
        sum.bytes += shards_[i].bytes;
    }
    return sum;
}

} // namespace vlm::node
