// The one interface through which the benchmark's tests talk to a store:
// four operations on string keys and string values. Every failure is thrown
// (std::runtime_error or an exception of the store's own client library, all
// derived from std::exception); success returns nothing.
//
// What the tests rely on, for every store: after put or update succeeded,
// get on the same key yields the value written, and remove afterwards
// succeeds. What happens when the entry exists or not differs by store and
// is documented by each client.
//
// A client belongs to the one thread that owns it.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class client {
public:
    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    virtual ~client() = default;

    // Creates the entry key -> value.
    virtual void put(const std::string &key, const std::string &value) = 0;
    // Replaces the value of the entry key.
    virtual void update(const std::string &key, const std::string &value) = 0;
    // Deletes the entry key.
    virtual void remove(const std::string &key) = 0;
    // Reads the value of the entry key into value. expected_size is the length
    // the caller wrote: a hint that only some stores use.
    // Example: std::string v; c.get("k", v, 1024);
    virtual void get(const std::string &key, std::string &value, std::uint64_t expected_size) = 0;
};

} // namespace bench
