// The record digest: the key that a server files a record under and routes
// it by, RIPEMD-160 over the set name, the key's particle type byte and the
// key's bytes.
#pragma once

#include "message.hpp"

#include <string_view>

typedef struct evp_md_st EVP_MD;

namespace citrusleaf::wire {

// The digest of the key (key_type, key) in set, computed with ripemd160
// (an EVP_MD of libcrypto that the caller fetched). False when libcrypto
// fails.
// Example: record_digest(md, "bench", particle_type::string, "k1", d) gives
// ed3480257ea71d990d5f8d31be299fbd111f2fea.
bool record_digest(const EVP_MD *ripemd160, std::string_view set, particle_type key_type, std::string_view key,
                   digest &out);

} // namespace citrusleaf::wire
