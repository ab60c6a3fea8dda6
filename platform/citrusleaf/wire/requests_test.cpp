// Our requests, byte for byte against what a real client sent for the same
// calls (captured once from the test node: real_client_requests.txt).
#include "requests.hpp"

#include "codec.hpp"
#include "digest.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <vlm_test/hex.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace citrusleaf::wire {
namespace {

using namespace std::string_literals;

// The captured frames by name, as hex.
std::map<std::string, std::string> captured_requests()
{
    // A file that cannot be opened yields an empty map, which the size check in the test then
    // reports with the path.
    std::ifstream in(CITRUSLEAF_REAL_CLIENT_REQUESTS);
    std::map<std::string, std::string> frames;
    std::string line;
    while (std::getline(in, line)) {
        // Other lines hold a name and a hex string separated by whitespace. A repeated name keeps
        // its last line.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, hex;
        fields >> name >> hex;
        frames[name] = hex;
    }
    return frames;
}

using vlm::test::hex_of;

std::string encoded(const message &request)
{
    std::string frame;
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(encode_message(request, frame));
    return hex_of(frame);
}

TEST(requests, are_the_bytes_that_a_real_client_sends)
{
    const auto frames = captured_requests();
    // Six frames: five record requests and the info request a client sends when it joins.
    ASSERT_EQ(frames.size(), 6u) << "cannot read " << CITRUSLEAF_REAL_CLIENT_REQUESTS;

    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "RIPEMD160", nullptr), EVP_MD_free);
    digest k1{};
    // The digest comes from the key as a real client computes it, so the digest field's bytes can
    // match the capture.
    ASSERT_TRUE(record_digest(md.get(), "bench", particle_type::string, "k1", k1));
    const record_address record{"test", "bench", &k1};
    // The s suffix keeps the leading zero byte in the value.
    const std::string value = "\x00\x01\xff"s;
    const std::vector<operation> bin{{operation_type::write, particle_type::blob, "d", value}};

    EXPECT_EQ(encoded(write_request(record, write_mode::update, 1000, bin)), frames.at("put"));
    EXPECT_EQ(encoded(write_request(record, write_mode::create_or_replace, 1000, bin)),
              frames.at("put_create_or_replace"));
    EXPECT_EQ(encoded(write_request(record, write_mode::create_only, 1000, bin)), frames.at("put_create_only"));
    EXPECT_EQ(encoded(read_all_request(record, 1000)), frames.at("get_all"));
    EXPECT_EQ(encoded(delete_request(record, 1000)), frames.at("delete"));

    std::string info;
    ASSERT_TRUE(encode_info_request({"node", "partition-generation", "build"}, info));
    EXPECT_EQ(hex_of(info), frames.at("info_join"));
}

TEST(requests, carry_their_time_out_to_the_server)
{
    const digest d{};
    const record_address record{"test", "bench", &d};
    EXPECT_EQ(read_all_request(record, 250).transaction_ttl, 250u);
    // The largest 32-bit time-out passes through unchanged.
    EXPECT_EQ(delete_request(record, 0xffffffff).transaction_ttl, 0xffffffffu);
    // A write with no bins is still built and keeps its time-out.
    EXPECT_EQ(write_request(record, write_mode::update, 7, {}).transaction_ttl, 7u);
}

} // namespace
} // namespace citrusleaf::wire
