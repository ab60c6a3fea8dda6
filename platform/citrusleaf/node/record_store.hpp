// The test node's records and the answers to record requests: namespace
// "test" only, single-record write, create-or-replace, delete and read, with
// the server's result codes. Pure logic over decoded messages, so that it is
// tested without sockets; one mutex guards every request.
#pragma once

#include "wire/message.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace citrusleaf::node {

// The only namespace the node has.
inline constexpr std::string_view namespace_name = "test";
// Bin names are up to 15 bytes, as on a server.
inline constexpr std::size_t max_bin_name_length = 15;

class record_store {
public:
    // max_record_size bounds the bytes of a record's bin names and values.
    explicit record_store(std::size_t max_record_size) : max_record_size_(max_record_size) {}

    // Handles one record request and appends the answer frame to out. With
    // blobs_as_strings, blob bins are answered as string bins (a store that
    // holds other types than the client wrote).
    void answer(const wire::message &request, bool blobs_as_strings, std::string &out);

    std::size_t size();

private:
    struct bin {
        std::string name;
        wire::particle_type particle{};
        std::string data;
    };
    struct record {
        std::uint32_t generation = 0;
        std::vector<bin> bins;
    };

    wire::result_code write(const wire::message &request, const std::string &digest, std::uint32_t &generation);
    wire::result_code remove(const std::string &digest);

    const std::size_t max_record_size_;
    std::mutex mutex_;
    std::unordered_map<std::string, record> records_; // by digest
};

} // namespace citrusleaf::node
