/*
 * Keeps entries in an in-memory map guarded by one mutex. Each operation holds the lock for its
 * whole body, so calls from several threads run one at a time.
 */
#include "comparison/local_client.hpp"

#include <stdexcept>

namespace bench {

namespace {
// A small start: the map grows as the tests write.
constexpr std::size_t initial_buckets = 10;
} // namespace

local_client::local_client() : entries(initial_buckets) {}

void local_client::put(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // try_emplace leaves an existing entry's value untouched, which is why a second put keeps the
    // first value.
    entries.try_emplace(key, value);
}

void local_client::update(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries[key] = value;
}

void local_client::remove(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(key);
}

void local_client::get(const std::string &key, std::string &value, std::uint64_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(key);
    if (found == entries.end())
        throw std::runtime_error("entry not found");
    // The copy happens under the lock, so a concurrent update cannot change the value while it is
    // read.
    value = found->second;
}

} // namespace bench
