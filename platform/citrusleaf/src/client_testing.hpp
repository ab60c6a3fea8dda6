// Test support for the client library: its calls with C++ values, and a
// cluster with one seed that is destroyed with the test.
#pragma once

#include "citrusleaf/citrusleaf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace citrusleaf::testing {

// The library initialised for one test, undone afterwards.
class initialised : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(citrusleaf_init(), CITRUSLEAF_OK); }
    void TearDown() override { citrusleaf_shutdown(); }
};

// A cluster with one seed, destroyed with the test.
struct cluster_of {
    explicit cluster_of(int port, int timeout_ms = 1000) : cluster(citrusleaf_cluster_create())
    {
        EXPECT_NE(cluster, nullptr);
        added = citrusleaf_cluster_add_host(cluster, "127.0.0.1", static_cast<short>(port), timeout_ms);
    }
    ~cluster_of() { citrusleaf_cluster_destroy(cluster); }
    cluster_of(const cluster_of &) = delete;
    cluster_of &operator=(const cluster_of &) = delete;

    cl_cluster *cluster;
    cl_rv added;
};

// One bin holding a blob or a string.
inline cl_bin bin_of(const char *name, const std::string &bytes, cl_type type = CL_BLOB)
{
    cl_bin bin{};
    std::strncpy(bin.bin_name, name, sizeof bin.bin_name);
    if (type == CL_STR)
        citrusleaf_object_init_str(&bin.object, bytes.c_str());
    else
        citrusleaf_object_init_blob(&bin.object, bytes.data(), bytes.size());
    return bin;
}

// What get_all gave, copied, with everything it returned freed.
struct record_read {
    cl_rv result = CITRUSLEAF_OK;
    std::uint32_t generation = 0;
    struct bin {
        std::string name;
        cl_type type;
        std::string bytes;
    };
    std::vector<bin> bins;
};

inline record_read get_all(cl_cluster *cluster, const char *key_text, int timeout_ms = 1000)
{
    cl_object key;
    citrusleaf_object_init_str(&key, key_text);
    cl_bin *bins = reinterpret_cast<cl_bin *>(&key); // overwritten by the call on every path
    int count = -1;
    record_read read;
    read.result = citrusleaf_get_all(cluster, "test", "bench", &key, &bins, &count, timeout_ms, &read.generation);
    if (read.result != CITRUSLEAF_OK) {
        EXPECT_EQ(bins, nullptr);
        EXPECT_EQ(count, 0);
    }
    for (int i = 0; i < count; ++i) {
        const cl_object &o = bins[i].object;
        std::string bytes;
        if (o.type == CL_STR) {
            EXPECT_EQ(o.u.str[o.size], '\0');
            bytes.assign(o.u.str, o.size);
        } else if (o.type == CL_BLOB) {
            bytes.assign(static_cast<const char *>(o.u.blob), o.size);
        }
        read.bins.push_back({bins[i].bin_name, o.type, bytes});
        citrusleaf_object_free(&bins[i].object);
    }
    std::free(bins);
    return read;
}

inline cl_rv put(cl_cluster *cluster, const char *key_text, const std::vector<cl_bin> &bins,
                 const cl_write_parameters *parameters = nullptr)
{
    cl_object key;
    citrusleaf_object_init_str(&key, key_text);
    return citrusleaf_put(cluster, "test", "bench", &key, bins.data(), static_cast<int>(bins.size()), parameters);
}

inline cl_rv remove(cl_cluster *cluster, const char *key_text, const cl_write_parameters *parameters = nullptr)
{
    cl_object key;
    citrusleaf_object_init_str(&key, key_text);
    return citrusleaf_delete(cluster, "test", "bench", &key, parameters);
}

} // namespace citrusleaf::testing
