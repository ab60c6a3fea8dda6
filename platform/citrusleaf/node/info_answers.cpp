#include "info_answers.hpp"

#include "record_store.hpp"
#include "wire/codec.hpp"

#include <cstdio>

namespace citrusleaf::node {
namespace {

constexpr std::size_t partition_count = 4096;

// The partitions a node owns travel as a base64 bitmap of 4096 bits; all set
// here: 512 bytes of 0xff are 170 groups "////" and the last two bytes "//8=".
std::string all_partitions()
{
    static_assert(partition_count / 8 == 170 * 3 + 2);
    std::string bitmap;
    for (int group = 0; group < 170; ++group)
        bitmap += "////";
    return bitmap + "//8=";
}

} // namespace

void answer_info(const std::vector<wire::info_entry> &request, std::uint16_t port, std::string &out)
{
    char node_name[32];
    std::snprintf(node_name, sizeof node_name, "BB9%012X", static_cast<unsigned>(port));
    const std::string peers = "1," + std::to_string(port) + ",[]";
    const std::string replicas = std::string(namespace_name) + ":0,1," + all_partitions();
    const std::string partitions = std::to_string(partition_count);
    const std::vector<wire::info_entry> known = {
        {"node", node_name},
        {"build", "6.4.0.0"},
        // Tells a person or a script that this is no Aerospike server, whose
        // figures must not be taken for one's.
        {"edition", "aerospike_test_node"},
        {"features", "batch-index;blob-bits;float;geo;peers;pipelining;pquery;pscans;query-show;relaxed-sc;replicas;"
                     "truncate-namespace;udf"},
        {"partition-generation", "1"},
        {"peers-generation", "1"},
        {"peers-clear-std", peers},
        {"peers-clear-alt", peers},
        {"replicas", replicas},
        {"partitions", partitions},
        {"namespaces", namespace_name},
    };
    std::vector<wire::info_entry> answered;
    for (const wire::info_entry &asked : request) {
        if (const std::string_view *value = wire::find_info(known, asked.name))
            answered.push_back({asked.name, *value});
    }
    wire::encode_info_answer(answered, out);
}

} // namespace citrusleaf::node
