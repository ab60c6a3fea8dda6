// The in-process store: a map of the client's own, no server, no network.
// It measures the benchmark's own overhead against the outside stores.
#pragma once

#include "comparison/client.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace bench {

class local_client : public client {
public:
    local_client();

    // Inserts the entry when key is absent; an existing entry keeps its value
    // and no error is raised.
    void put(const std::string &key, const std::string &value) override;
    // Sets the value, creating the entry when key is absent.
    void update(const std::string &key, const std::string &value) override;
    // Erases the entry; an absent key is not an error.
    void remove(const std::string &key) override;
    // Replaces value's content with the stored value; throws
    // std::runtime_error "entry not found" when key is absent. expected_size
    // is not used.
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override;

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::string> entries;
};

} // namespace bench
