/*
 * Maps the four store operations onto the citrusleaf C library. Each call builds a string key
 * object for the record. Writes also build one blob bin named "d" that points at the caller's
 * value. Each operation makes one library call and turns any status other than CITRUSLEAF_OK into
 * std::runtime_error. The constructor initialises the library before creating the cluster, and the
 * destructor undoes both in reverse order.
 */
#include "comparison/citrusleaf_client.hpp"

#include <citrusleaf/citrusleaf.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace bench {

namespace {

constexpr const char *store_namespace = "test";
constexpr const char *store_set = "bench";
// Passed both to citrusleaf_cluster_add_host and to citrusleaf_get_all.
constexpr int timeout_ms = 1000;

cl_object key_object(const std::string &key)
{
    cl_object object;
    citrusleaf_object_init_str(&object, key.c_str());
    return object;
}

// The one bin "d", pointing at value's bytes.
cl_bin value_bin(const std::string &value)
{
    // Zero-initialised so the fields that strcpy and the blob set-up leave alone start at zero.
    // The bin holds no copy of value, so value must outlive the call that uses the bin.
    cl_bin bin{};
    std::strcpy(bin.bin_name, "d");
    citrusleaf_object_init_blob(&bin.object, value.data(), value.size());
    return bin;
}

// The bins that get_all returned, released on every path.
struct returned_bins {
    cl_bin *bins = nullptr;
    int count = 0;

    returned_bins() = default;
    returned_bins(const returned_bins &) = delete;
    returned_bins &operator=(const returned_bins &) = delete;
    // Frees each bin's object, then the array. When nothing was read, count 0 and a null pointer
    // make this a no-op. Copying is deleted so the array is freed only once.
    ~returned_bins()
    {
        for (int i = 0; i < count; ++i)
            citrusleaf_object_free(&bins[i].object);
        std::free(bins);
    }
};

} // namespace

// initialised is declared before cluster, so citrusleaf_init runs before
// citrusleaf_cluster_create. A throwing constructor runs no destructor, so the failure path shuts
// the library down itself, and only if its init succeeded.
citrusleaf_client::citrusleaf_client(const config &settings)
    : initialised(citrusleaf_init() == CITRUSLEAF_OK), cluster(citrusleaf_cluster_create())
{
    if (cluster == nullptr) {
        if (initialised)
            citrusleaf_shutdown();
        throw std::runtime_error("cannot initialize aerospike cluster");
    }
    // The port travels as the interface's signed 16 bits; the library reads
    // them back as unsigned.
    citrusleaf_cluster_add_host(cluster, settings.daemon.address().to_string().c_str(),
                                static_cast<short>(settings.daemon.port()), timeout_ms);
}

citrusleaf_client::~citrusleaf_client()
{
    // The cluster is destroyed before citrusleaf_shutdown, while the library is still initialised.
    if (cluster != nullptr) {
        citrusleaf_cluster_destroy(cluster);
        cluster = nullptr;
    }
    if (initialised)
        citrusleaf_shutdown();
}

void citrusleaf_client::put(const std::string &key, const std::string &value)
{
    const cl_object record_key = key_object(key);
    const cl_bin bin = value_bin(value);
    if (citrusleaf_put(cluster, store_namespace, store_set, &record_key, &bin, 1, nullptr) != CITRUSLEAF_OK)
        throw std::runtime_error("could not put the entry");
}

void citrusleaf_client::update(const std::string &key, const std::string &value)
{
    const cl_object record_key = key_object(key);
    const cl_bin bin = value_bin(value);
    if (citrusleaf_put_replace(cluster, store_namespace, store_set, &record_key, &bin, 1, nullptr) != CITRUSLEAF_OK)
        throw std::runtime_error("could not put the entry");
}

void citrusleaf_client::remove(const std::string &key)
{
    const cl_object record_key = key_object(key);
    if (citrusleaf_delete(cluster, store_namespace, store_set, &record_key, nullptr) != CITRUSLEAF_OK)
        throw std::runtime_error("could not delete entry");
}

void citrusleaf_client::get(const std::string &key, std::string &value, std::uint64_t)
{
    const cl_object record_key = key_object(key);
    returned_bins read;
    std::uint32_t generation = 0;
    if (citrusleaf_get_all(cluster, store_namespace, store_set, &record_key, &read.bins, &read.count, timeout_ms,
                           &generation) != CITRUSLEAF_OK)
        throw std::runtime_error("could not get entry");
    // The record must hold exactly one bin, and that bin must be a blob; anything else is refused
    // rather than read.
    if (read.count != 1 || read.bins[0].object.type != CL_BLOB)
        throw std::runtime_error("unexpected entry");
    // Copies size bytes, so embedded NULs survive and the library's buffer can be freed when read
    // leaves scope. The earlier contents of value are replaced.
    value.assign(static_cast<const char *>(read.bins[0].object.u.blob), read.bins[0].object.size);
}

} // namespace bench
