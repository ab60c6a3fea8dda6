// The C calls over the wire codec and one node connection per cluster.
#include "citrusleaf/citrusleaf.h"

#include "node_connection.hpp"
#include "wire/codec.hpp"
#include "wire/digest.hpp"
#include "wire/requests.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <new>
#include <string>

// The C client's cluster handle: resolved node addresses, a single connection reused for every
// request, and a request buffer reused across calls.
struct cl_cluster {
    // It is released in citrusleaf_cluster_destroy.
    EVP_MD *ripemd160 = nullptr; // the cluster's own reference: it outlives a shutdown
    std::vector<citrusleaf::node_address> nodes;
    citrusleaf::node_connection connection;
    // Cleared at the start of each transact.
    std::string request;
};

namespace {

using citrusleaf::node_connection;
namespace wire = citrusleaf::wire;

// Used whenever a caller passes a time-out of zero or less.
constexpr int default_timeout_ms = 1000;
// One byte less than the cl_bin name array, which leaves room for the terminator.
constexpr std::size_t max_bin_name_length = CL_BIN_NAME_SIZE - 1;

// Every client of the process shares one initialisation, counted, so that
// one client's shutdown does not pull the library from under the others.
struct library_state {
    std::mutex mutex;
    // Counts init calls not yet matched by a shutdown; the digest is fetched when the count leaves
    // zero and freed when it returns to zero.
    int init_count = 0;
    EVP_MD *ripemd160 = nullptr;
};

library_state &library()
{
    // A function-local static, which C++ initialises once even when several threads call at the
    // same time.
    static library_state state;
    return state;
}

// No exception may cross into C callers: a failed allocation is a client failure.
template <class call>
cl_rv guarded(call &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return CITRUSLEAF_FAIL_CLIENT;
    }
}

node_connection::clock::time_point deadline_after(long timeout_ms)
{
    // A time-out of 0 or -5 gives now plus 1000 ms; 250 gives now plus 250 ms.
    return node_connection::clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : default_timeout_ms);
}

std::uint32_t effective_timeout(long timeout_ms)
{
    // Uses the same fallback as deadline_after; this is the number sent in the request.
    return static_cast<std::uint32_t>(timeout_ms > 0 ? timeout_ms : default_timeout_ms);
}

// The bytes and particle type of a key or a bin value as the wire carries them.
struct wire_value {
    wire::particle_type particle = wire::particle_type::null;
    std::string_view bytes;
    // Holds the 8 big-endian bytes of an integer; bytes then points into this array, so a copy of
    // an integer wire_value still points at the original's array.
    char integer[8] = {};
};

// A null pointer with size 0 gives empty bytes, and a null pointer with a non-zero size is
// refused; a type outside the four cases returns false.
bool to_wire(const cl_object &object, wire_value &out)
{
    switch (object.type) {
    case CL_NULL:
        out.particle = wire::particle_type::null;
        return true;
    case CL_STR:
        out.particle = wire::particle_type::string;
        out.bytes = object.u.str ? std::string_view(object.u.str, object.size) : std::string_view();
        return object.u.str || object.size == 0;
    case CL_BLOB:
        out.particle = wire::particle_type::blob;
        out.bytes = object.u.blob ? std::string_view(static_cast<const char *>(object.u.blob), object.size)
                                  : std::string_view();
        return object.u.blob || object.size == 0;
    case CL_INT: {
        const auto value = static_cast<std::uint64_t>(object.u.integer);
        for (int i = 0; i < 8; ++i)
            out.integer[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xff);
        out.particle = wire::particle_type::integer;
        out.bytes = std::string_view(out.integer, sizeof out.integer);
        return true;
    }
    }
    return false;
}

// The digest of key in set, and where the record lives. digest must outlive
// the address.
cl_rv address_record(const cl_cluster &cluster, const char *ns, const char *set, const cl_object *key,
                     wire::digest &digest, wire::record_address &address)
{
    wire_value key_value;
    // Only string and blob keys are accepted; integer and null keys are refused on the client
    // side.
    if (!ns || !set || !key || (key->type != CL_STR && key->type != CL_BLOB) || !to_wire(*key, key_value))
        return CITRUSLEAF_FAIL_CLIENT;
    // The digest comes from the set, the key's particle type and its bytes, hashed with the
    // cluster's own RIPEMD-160 reference.
    if (!wire::record_digest(cluster.ripemd160, set, key_value.particle, key_value.bytes, digest))
        return CITRUSLEAF_FAIL_CLIENT;
    // address keeps a pointer to digest, hence the rule above.
    address = {ns, set, &digest};
    return CITRUSLEAF_OK;
}

// Sends message and decodes the node's answer into answer; the answer's
// views point into the cluster until its next call.
cl_rv transact(cl_cluster &cluster, const wire::message &message, node_connection::clock::time_point deadline,
               wire::message &answer)
{
    cluster.request.clear();
    if (!wire::encode_message(message, cluster.request))
        return CITRUSLEAF_FAIL_CLIENT;
    // Opens a connection to one of the nodes only when none is open.
    if (const cl_rv opened = cluster.connection.ensure_open(cluster.nodes, deadline); opened != CITRUSLEAF_OK)
        return opened;
    std::string_view frame;
    if (const cl_rv exchanged =
            cluster.connection.exchange(cluster.request, wire::frame_type::message, frame, deadline);
        exchanged != CITRUSLEAF_OK)
        return exchanged;
    if (!wire::decode_message(frame, answer)) {
        // An answer that cannot be decoded closes the connection, so the next call starts on a
        // fresh one instead of reading leftover bytes.
        cluster.connection.close();
        return CITRUSLEAF_FAIL_PROTOCOL;
    }
    // The node's result code is returned as the cl_rv unchanged.
    return answer.result;
}

// Addresses key's record in set and sends it the request that make_request
// builds from the record's address and the time-out to send, then decodes the
// answer as transact does.
template <typename request_maker>
cl_rv transact_on_record(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, long timeout_ms,
                         const request_maker &make_request, wire::message &answer)
{
    if (!cluster)
        return CITRUSLEAF_FAIL_CLIENT;
    wire::digest digest;
    wire::record_address address;
    if (const cl_rv addressed = address_record(*cluster, ns, set, key, digest, address); addressed != CITRUSLEAF_OK)
        return addressed;
    // The time-out sent in the request and the client's own deadline come from the same timeout_ms
    // with the same fallback.
    return transact(*cluster, make_request(address, effective_timeout(timeout_ms)), deadline_after(timeout_ms), answer);
}

cl_rv write_record(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, const cl_bin *bins,
                   int n_bins, const cl_write_parameters *parameters, wire::write_mode mode)
{
    // A negative count is refused; zero bins with a null array is sent as a write with no
    // operations.
    if (n_bins < 0 || (n_bins > 0 && !bins))
        return CITRUSLEAF_FAIL_CLIENT;
    // values is sized once and never grows, so the views into values[i].integer stay valid while
    // operations is in use.
    std::vector<wire_value> values(static_cast<std::size_t>(n_bins));
    std::vector<wire::operation> operations;
    operations.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const cl_bin &bin = bins[i];
        // strnlen stops at CL_BIN_NAME_SIZE, so an unterminated name array is never read past its
        // end; any length over max_bin_name_length is refused.
        const std::size_t name_length = strnlen(bin.bin_name, CL_BIN_NAME_SIZE);
        if (name_length > max_bin_name_length || !to_wire(bin.object, values[i]))
            return CITRUSLEAF_FAIL_CLIENT;
        operations.push_back({wire::operation_type::write, values[i].particle,
                              std::string_view(bin.bin_name, name_length), values[i].bytes});
    }
    const long timeout_ms = parameters ? static_cast<long>(parameters->timeout_ms) : 0;
    // unique switches to create-only whichever mode the caller picked, put_replace included.
    if (parameters && parameters->unique)
        mode = wire::write_mode::create_only;
    wire::message answer;
    return transact_on_record(
        cluster, ns, set, key, timeout_ms,
        [&](const wire::record_address &address, std::uint32_t timeout) {
            // make_request is called once, so operations can be moved into the request.
            return wire::write_request(address, mode, timeout, std::move(operations));
        },
        answer);
}

// Fills object with a copy of a bin's value as the node sent it: a protocol
// failure for a value its type cannot have or a type that cl_type does not
// name, a client one when memory is short.
cl_rv from_wire(const wire::operation &bin, cl_object &object)
{
    // Reset first, so a failure leaves the object holding nothing to free.
    object = cl_object{};
    switch (bin.particle) {
    case wire::particle_type::null:
        // A null bin must carry no bytes.
        return bin.data.empty() ? CITRUSLEAF_OK : CITRUSLEAF_FAIL_PROTOCOL;
    case wire::particle_type::integer: {
        if (bin.data.size() != 8)
            return CITRUSLEAF_FAIL_PROTOCOL;
        std::uint64_t value = 0;
        for (const char byte : bin.data)
            value = (value << 8) | static_cast<unsigned char>(byte);
        object.type = CL_INT;
        object.u.integer = static_cast<std::int64_t>(value);
        return CITRUSLEAF_OK;
    }
    case wire::particle_type::string:
    case wire::particle_type::blob: {
        // Strings get a terminator; blobs get one too, unseen.
        char *copy = static_cast<char *>(std::malloc(bin.data.size() + 1));
        if (!copy)
            return CITRUSLEAF_FAIL_CLIENT;
        std::memcpy(copy, bin.data.data(), bin.data.size());
        copy[bin.data.size()] = '\0';
        object.size = bin.data.size();
        // owned is the pointer that citrusleaf_object_free releases; an empty value still
        // allocates its one terminator byte.
        object.owned = copy;
        if (bin.particle == wire::particle_type::string) {
            object.type = CL_STR;
            object.u.str = copy;
        } else {
            object.type = CL_BLOB;
            object.u.blob = copy;
        }
        return CITRUSLEAF_OK;
    }
    }
    // A map, a list, a float and the like: no cl_type can say what the bytes are.
    return CITRUSLEAF_FAIL_PROTOCOL;
}

// Frees the values of the first count bins and then the array; get_all passes the number already
// filled.
void free_bins(cl_bin *bins, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        citrusleaf_object_free(&bins[i].object);
    std::free(bins);
}

} // namespace

extern "C" {

cl_rv citrusleaf_init(void)
{
    return guarded([]() -> cl_rv {
        library_state &state = library();
        const std::lock_guard<std::mutex> lock(state.mutex);
        // If the fetch fails, the count stays at zero, so a later init tries again.
        if (state.init_count == 0) {
            state.ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
            if (!state.ripemd160)
                return CITRUSLEAF_FAIL_CLIENT;
        }
        ++state.init_count;
        return CITRUSLEAF_OK;
    });
}

void citrusleaf_shutdown(void)
{
    library_state &state = library();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Shutdown with no init outstanding does nothing; the digest is freed only by the shutdown
    // that matches the first init.
    if (state.init_count == 0 || --state.init_count > 0)
        return;
    // Each cluster holds its own reference, so existing clusters keep working after this.
    EVP_MD_free(state.ripemd160);
    state.ripemd160 = nullptr;
}

cl_cluster *citrusleaf_cluster_create(void)
{
    library_state &state = library();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // The up-ref taken here becomes the cluster's reference, and it is released again if the
    // allocation fails.
    if (state.init_count == 0 || EVP_MD_up_ref(state.ripemd160) != 1)
        return nullptr;
    cl_cluster *cluster = new (std::nothrow) cl_cluster;
    if (!cluster) {
        EVP_MD_free(state.ripemd160);
        return nullptr;
    }
    cluster->ripemd160 = state.ripemd160;
    return cluster;
}

void citrusleaf_cluster_destroy(cl_cluster *cluster)
{
    if (!cluster)
        return;
    EVP_MD_free(cluster->ripemd160);
    delete cluster;
}

cl_rv citrusleaf_cluster_add_host(cl_cluster *cluster, const char *host, short port, int timeout_ms)
{
    if (!cluster || !host)
        return CITRUSLEAF_FAIL_CLIENT;
    return guarded([&]() -> cl_rv {
        const auto deadline = deadline_after(timeout_ms);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // AI_NUMERICSERV requires the service to be a number, so no service-name lookup takes
        // place.
        hints.ai_flags = AI_NUMERICSERV;
        // Ports above 32767 arrive negative: read the 16 bits back as unsigned.
        const std::string service = std::to_string(static_cast<std::uint16_t>(port));
        addrinfo *found = nullptr;
        if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0)
            return CITRUSLEAF_FAIL_HOST_NOT_FOUND;
        // Marks where this host's addresses start, so the probe tries only these addresses.
        const std::size_t first_new = cluster->nodes.size();
        for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
            citrusleaf::node_address node;
            std::memcpy(&node.address, entry->ai_addr, entry->ai_addrlen);
            node.size = entry->ai_addrlen;
            // The addresses are appended before the probe and remain in nodes even when the probe
            // then fails.
            cluster->nodes.push_back(node);
        }
        ::freeaddrinfo(found);

        // The seed must answer an info request for its node name.
        citrusleaf::node_connection probe;
        const std::vector<citrusleaf::node_address> seed(cluster->nodes.begin() + first_new, cluster->nodes.end());
        if (const cl_rv opened = probe.ensure_open(seed, deadline); opened != CITRUSLEAF_OK)
            return opened;
        std::string request;
        std::string_view answer;
        wire::encode_info_request({"node"}, request);
        if (const cl_rv exchanged = probe.exchange(request, wire::frame_type::info, answer, deadline);
            exchanged != CITRUSLEAF_OK)
            return exchanged;
        std::vector<wire::info_entry> entries;
        const std::string_view *name = nullptr;
        // The node name must be present and non-empty, but it is not kept anywhere.
        if (!wire::decode_info(answer, entries) || !(name = wire::find_info(entries, "node")) || name->empty())
            return CITRUSLEAF_FAIL_PROTOCOL;
        return CITRUSLEAF_OK;
    });
}

// The object borrows str: owned stays null, so citrusleaf_object_free never frees it.
void citrusleaf_object_init_str(cl_object *o, const char *str)
{
    if (!o)
        return;
    *o = cl_object{};
    o->type = CL_STR;
    o->u.str = const_cast<char *>(str);
    // A null str gives size 0, which to_wire accepts as an empty string.
    o->size = str ? std::strlen(str) : 0;
}

void citrusleaf_object_init_blob(cl_object *o, const void *blob, size_t size)
{
    if (!o)
        return;
    *o = cl_object{};
    o->type = CL_BLOB;
    o->u.blob = const_cast<void *>(blob);
    o->size = size;
}

void citrusleaf_object_free(cl_object *o)
{
    if (!o)
        return;
    // Only owned memory is freed, and the reset clears owned, so a second call frees nothing.
    std::free(o->owned);
    *o = cl_object{};
}

cl_rv citrusleaf_put(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, const cl_bin *bins,
                     int n_bins, const cl_write_parameters *parameters)
{
    return guarded([&]() -> cl_rv {
        // Update mode: bins that this put does not name keep their values on the node.
        return write_record(cluster, ns, set, key, bins, n_bins, parameters, wire::write_mode::update);
    });
}

cl_rv citrusleaf_put_replace(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key,
                             const cl_bin *bins, int n_bins, const cl_write_parameters *parameters)
{
    return guarded([&]() -> cl_rv {
        // The record keeps only the bins named here.
        return write_record(cluster, ns, set, key, bins, n_bins, parameters, wire::write_mode::create_or_replace);
    });
}

cl_rv citrusleaf_delete(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key,
                        const cl_write_parameters *parameters)
{
    return guarded([&]() -> cl_rv {
        const long timeout_ms = parameters ? static_cast<long>(parameters->timeout_ms) : 0;
        wire::message answer;
        // delete_request itself is the request maker.
        return transact_on_record(cluster, ns, set, key, timeout_ms, wire::delete_request, answer);
    });
}

cl_rv citrusleaf_get_all(cl_cluster *cluster, const char *ns, const char *set, const cl_object *key, cl_bin **bins,
                         int *n_bins, int timeout_ms, uint32_t *generation)
{
    // The outputs are cleared before anything else, so every later failure leaves a null array and
    // a count of 0.
    if (!bins || !n_bins)
        return CITRUSLEAF_FAIL_CLIENT;
    *bins = nullptr;
    *n_bins = 0;
    return guarded([&]() -> cl_rv {
        wire::message answer;
        if (const cl_rv result = transact_on_record(cluster, ns, set, key, timeout_ms, wire::read_all_request, answer);
            result != CITRUSLEAF_OK)
            return result;

        const std::size_t count = answer.operations.size();
        // calloc zeroes the name arrays; a name of at most max_bin_name_length bytes therefore
        // leaves at least the last byte as a terminator.
        cl_bin *filled = count ? static_cast<cl_bin *>(std::calloc(count, sizeof(cl_bin))) : nullptr;
        if (count && !filled)
            return CITRUSLEAF_FAIL_CLIENT;
        for (std::size_t i = 0; i < count; ++i) {
            const wire::operation &bin = answer.operations[i];
            // A name too long for the array is treated as the node's fault, not the client's.
            const cl_rv copied =
                bin.bin_name.size() > max_bin_name_length ? CITRUSLEAF_FAIL_PROTOCOL : from_wire(bin, filled[i].object);
            if (copied != CITRUSLEAF_OK) {
                // Only bins 0 to i-1 hold values to free.
                free_bins(filled, i);
                // A node that sends what no bin can hold is not to be trusted with the next request.
                if (copied == CITRUSLEAF_FAIL_PROTOCOL)
                    cluster->connection.close();
                return copied;
            }
            std::memcpy(filled[i].bin_name, bin.bin_name.data(), bin.bin_name.size());
        }
        *bins = filled;
        *n_bins = static_cast<int>(count);
        // The generation pointer is optional.
        if (generation)
            *generation = answer.generation;
        return CITRUSLEAF_OK;
    });
}

} // extern "C"
