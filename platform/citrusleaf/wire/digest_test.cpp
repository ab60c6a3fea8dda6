/*
 * Checks record_digest against digests made with the openssl command line for several set, type
 * and key combinations, an empty set and key among them. Also checks that a missing algorithm and
 * one whose output is not 20 bytes both give false.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace citrusleaf::wire {
namespace {

std::string hex(const digest &bytes)
{
    // Lower-case hex, high nibble first: 0xed becomes "ed", matching the openssl output in the
    // expected strings.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

struct digest_case {
    std::string set;
    particle_type key_type;
    std::string key;
    std::string expected; // printf 'SET\OOO''KEY' | openssl dgst -ripemd160, OOO the type in octal
};

TEST(record_digest, is_ripemd160_of_set_key_type_and_key)
{
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "RIPEMD160", nullptr), EVP_MD_free);
    ASSERT_TRUE(md);
    const digest_case cases[] = {
        {"bench", particle_type::string, "k1", "ed3480257ea71d990d5f8d31be299fbd111f2fea"},
        {"bench", particle_type::blob, "k1", "d4654aaa63c9372352d6da991b3161b981d6f861"},
        {"", particle_type::string, "", "b2afadd73b9922f395573a52e7032b7597ff8c3e"},
        {"", particle_type::null, "", "c81b94933420221a7ac004a90242d8b1d3e5070d"},
    };
    for (const digest_case &c : cases) {
        digest out{};
        ASSERT_TRUE(record_digest(md.get(), c.set, c.key_type, c.key, out));
        EXPECT_EQ(hex(out), c.expected) << c.set << "/" << c.key;
    }
}

TEST(record_digest, fails_without_a_digest_of_twenty_bytes)
{
    digest out{};
    EXPECT_FALSE(record_digest(nullptr, "bench", particle_type::string, "k1", out));
    // SHA-256 gives 32 bytes, so the size check fails before anything is hashed.
    EXPECT_FALSE(record_digest(EVP_sha256(), "bench", particle_type::string, "k1", out));
}

} // namespace
} // namespace citrusleaf::wire
