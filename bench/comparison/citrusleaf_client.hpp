// An Aerospike server as the store, through our citrusleaf client: each entry
// is a record of namespace "test", set "bench", keyed by the entry's key,
// with one bin "d" holding the value as a blob.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

struct cl_cluster;

namespace bench {

class citrusleaf_client : public client {
public:
    // Initialises the client library (counted: one client's end leaves the
    // others' alone) and adds config.daemon as the cluster's seed with a time-out
    // of 1000 ms. An unreachable server is not an error here: every operation
    // then fails. Throws std::runtime_error "cannot initialize aerospike
    // cluster" when no cluster can be made.
    explicit citrusleaf_client(const config &settings);
    ~citrusleaf_client() override;

    // Writes the record, creating it or replacing the bin. Throws "could not
    // put the entry".
    void put(const std::string &key, const std::string &value) override;
    // Creates or replaces the record. Throws "could not put the entry" too.
    void update(const std::string &key, const std::string &value) override;
    // Deletes the record; an absent one is a failure. Throws "could not
    // delete entry".
    void remove(const std::string &key) override;
    // Reads the record within 1000 ms; value becomes its blob's bytes. Throws
    // "could not get entry" when the read fails, the record being absent
    // included, and "unexpected entry" when the record holds other than one
    // blob bin. expected_size is not used.
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override;

private:
    bool initialised = false;
    cl_cluster *cluster = nullptr;
};

} // namespace bench
