/*
 * Computes the record digest by feeding the set name, one particle type byte and the key's bytes,
 * in that order, into a fresh libcrypto context. Each step sits in one short-circuit chain, so the
 * first failure gives false.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <memory>

namespace citrusleaf::wire {

bool record_digest(const EVP_MD *ripemd160, std::string_view set, particle_type key_type, std::string_view key,
                   digest &out)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const auto type_byte = static_cast<unsigned char>(key_type);
    unsigned int size = 0;
    // Checking that the algorithm's size is 20 up front refuses, before hashing, any digest whose
    // output would not fit out.
    return context && ripemd160 && EVP_MD_get_size(ripemd160) == static_cast<int>(digest_size) &&
           EVP_DigestInit_ex(context.get(), ripemd160, nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), set.data(), set.size()) == 1 &&
           EVP_DigestUpdate(context.get(), &type_byte, 1) == 1 &&
           EVP_DigestUpdate(context.get(), key.data(), key.size()) == 1 &&
           EVP_DigestFinal_ex(context.get(), out.data(), &size) == 1 && size == digest_size;
}

} // namespace citrusleaf::wire
