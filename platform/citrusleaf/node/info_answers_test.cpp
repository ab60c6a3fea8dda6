/*
 * Calls answer_info for port 40000 and decodes the frame back into entries. The tests check that
 * names are answered in the order asked and that unknown names are dropped. They also check the
 * shape of the replicas bitmap, and that an empty request gives a frame of just the protocol
 * header.
 */
#include "info_answers.hpp"

#include "wire/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace citrusleaf::node {
namespace {

std::vector<wire::info_entry> answer_to(const std::vector<wire::info_entry> &names, std::string &frame)
{
    answer_info(names, 40000, frame);
    std::vector<wire::info_entry> entries;
    EXPECT_TRUE(wire::decode_info(frame, entries));
    return entries;
}

TEST(info_answers, answer_the_names_asked_in_their_order_and_leave_out_unknown_ones)
{
    std::string frame;
    const auto entries =
        answer_to({{"peers-clear-std", {}}, {"no-such-name", {}}, {"node", {}}, {"edition", {}}}, frame);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "peers-clear-std");
    EXPECT_EQ(entries[0].value, "1,40000,[]");
    EXPECT_EQ(entries[1].name, "node");
    // The node name is "BB9" followed by the port as twelve hex digits, and 40000 is 9C40.
    EXPECT_EQ(entries[1].value, "BB9000000009C40");
    EXPECT_EQ(entries[2].value, "aerospike_test_node");
}

TEST(info_answers, replicas_give_every_partition_of_namespace_test_to_this_node)
{
    std::string frame;
    const auto entries = answer_to({{"replicas", {}}}, frame);
    ASSERT_EQ(entries.size(), 1u);
    const std::string_view value = entries[0].value;
    ASSERT_EQ(value.substr(0, 9), "test:0,1,");
    // 4096 bits in base64: every group of four characters holds three bytes of 0xff.
    const std::string_view bitmap = value.substr(9);
    // 684 is 171 groups of four characters: 170 groups of "////" and the final "//8=".
    ASSERT_EQ(bitmap.size(), 684u);
    // The first character other than '/' is the '8' of the last group.
    EXPECT_EQ(bitmap.find_first_not_of('/'), 682u);
    EXPECT_EQ(bitmap.substr(680), "//8=");
}

TEST(info_answers, nothing_asked_is_an_empty_answer)
{
    std::string frame;
    EXPECT_TRUE(answer_to({}, frame).empty());
    EXPECT_EQ(frame.size(), wire::protocol_header_size);
}

} // namespace
} // namespace citrusleaf::node
