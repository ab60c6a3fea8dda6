/*
 * Tests record_store by calling answer with request messages and decoding each answer frame with
 * wire::decode_message. request_for, write_of and read_of build requests that carry the namespace,
 * set and digest fields. write_of sets the write bit plus any extra flags, and read_of asks for
 * all bins. The fixture's store allows records of 100 bytes, which the size cases depend on. The
 * fixture keeps the last decoded answer, so tests read answer after calling ask.
 */
#include "record_store.hpp"

#include "wire/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace citrusleaf::node {
namespace {

using namespace std::string_literals;

// Two distinct digests, so that writes to one never touch the other; first_digest.substr(1)
// supplies the too-short digest case.
const std::string first_digest(20, '\x01');
const std::string second_digest(20, '\x02');

// The digest is the last field, so pop_back removes it for the no-digest case. The set name is
// carried, but the store does not read it.
wire::message request_for(std::string_view digest, std::string_view ns = namespace_name)
{
    wire::message request;
    request.fields = {{wire::field_type::namespace_name, ns},
                      {wire::field_type::set_name, "bench"},
                      {wire::field_type::digest, digest}};
    return request;
}

wire::message write_of(std::string_view digest, std::vector<wire::operation> bins, std::uint8_t info2 = 0,
                       std::uint8_t info3 = 0)
{
    wire::message request = request_for(digest);
    request.info2 = wire::info2::write | info2;
    request.info3 = info3;
    request.operations = std::move(bins);
    return request;
}

wire::message read_of(std::string_view digest, std::string_view ns = namespace_name)
{
    wire::message request = request_for(digest, ns);
    // get_all makes the read return every bin, whatever the operations are.
    request.info1 = wire::info1::read | wire::info1::get_all;
    return request;
}

wire::operation blob_bin(std::string_view name, std::string_view data)
{
    return {wire::operation_type::write, wire::particle_type::blob, name, data};
}

class record_store_test : public ::testing::Test {
protected:
    // The store's answer, decoded; the views point into this fixture.
    const wire::message &ask(const wire::message &request, bool blobs_as_strings = false)
    {
        // answer appends to out, so the frame is cleared to hold a single answer.
        frame.clear();
        store.answer(request, blobs_as_strings, frame);
        // Decoding starts from an empty message, so nothing from the previous answer remains.
        answer = {};
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(wire::decode_message(frame, answer));
        return answer;
    }
    std::uint8_t result_of(const wire::message &request) { return ask(request).result; }

    // The 100-byte limit that the size cases are built around.
    record_store store{100};
    std::string frame;
    wire::message answer;
};

TEST_F(record_store_test, write_then_read_gives_every_bin_with_its_type_and_generation)
{
    // The s suffix keeps the embedded NUL byte; a plain literal would end the value at it.
    ASSERT_EQ(
        result_of(write_of(first_digest, {blob_bin("d", "\0\xff"s),
                                          {wire::operation_type::write, wire::particle_type::string, "s", "text"}})),
        0);
    const wire::message &read = ask(read_of(first_digest));
    EXPECT_EQ(read.result, 0);
    // A first write of a new record gives generation 1.
    EXPECT_EQ(read.generation, 1u);
    ASSERT_EQ(read.operations.size(), 2u);
    EXPECT_EQ(read.operations[0].op, wire::operation_type::read);
    EXPECT_EQ(read.operations[0].particle, wire::particle_type::blob);
    EXPECT_EQ(read.operations[0].bin_name, "d");
    EXPECT_EQ(read.operations[0].data, "\0\xff"s);
    EXPECT_EQ(read.operations[1].particle, wire::particle_type::string);
    EXPECT_EQ(read.operations[1].data, "text");
}

TEST_F(record_store_test, a_plain_write_keeps_other_bins_and_a_replace_drops_them)
{
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("a", "1"), blob_bin("b", "2")})), 0);
    // A plain write of "a" alone keeps "b" beside it and raises the generation to 2.
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("a", "3")})), 0);
    EXPECT_EQ(ask(read_of(first_digest)).operations.size(), 2u);
    EXPECT_EQ(answer.generation, 2u);
    EXPECT_EQ(answer.operations[0].data, "3");
    // create_or_replace drops "a", which this write does not name.
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("b", "4")}, 0, wire::info3::create_or_replace)), 0);
    ASSERT_EQ(ask(read_of(first_digest)).operations.size(), 1u);
    EXPECT_EQ(answer.operations[0].bin_name, "b");
    EXPECT_EQ(answer.operations[0].data, "4");
}

TEST_F(record_store_test, result_codes_of_the_server)
{
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("d", "v")})), 0);
    wire::message no_digest = read_of(first_digest);
    no_digest.fields.pop_back();
    wire::message short_digest = read_of(first_digest.substr(1));
    wire::message neither_read_nor_write = request_for(first_digest);
    const std::string hundred_bytes(100, 'x');
    struct coded {
        const char *what;
        wire::message request;
        std::uint8_t result;
    };
    // Only first_digest is stored here, so the cases that address second_digest hit a missing
    // record or fail a check before any write. The record-size case is 1 name byte plus 100 value
    // bytes, which is 101 and over 100. The bin-name case is 16 bytes, one over the 15-byte limit.
    // The write with no operations targets the existing record and is still refused.
    const coded cases[] = {
        {"read of an absent record", read_of(second_digest), 2},
        {"delete of an absent record", write_of(second_digest, {}, wire::info2::remove), 2},
        {"create-only of a present record", write_of(first_digest, {blob_bin("d", "w")}, wire::info2::create_only), 5},
        {"update-only of an absent record", write_of(second_digest, {blob_bin("d", "w")}, 0, wire::info3::update_only),
         2},
        {"replace-only of an absent record",
         write_of(second_digest, {blob_bin("d", "w")}, 0, wire::info3::replace_only), 2},
        {"record over 100 bytes", write_of(second_digest, {blob_bin("d", hundred_bytes)}), 13},
        {"another namespace", read_of(first_digest, "bar"), 20},
        {"no digest", no_digest, 4},
        {"digest of 19 bytes", short_digest, 4},
        {"neither read nor write", neither_read_nor_write, 4},
        {"bin name of 16 bytes", write_of(second_digest, {blob_bin("sixteen-bytes...", "v")}), 4},
        {"a write with no operations", write_of(first_digest, {}), 4},
        {"a read operation in a write",
         write_of(second_digest, {{wire::operation_type::read, wire::particle_type::null, "d", ""}}), 4},
    };
    // All cases run in order against one store, so a case that changed the store would show up in
    // the checks after the loop.
    for (const coded &c : cases)
        EXPECT_EQ(result_of(c.request), c.result) << c.what;
    // None of the refused writes changed the record.
    ASSERT_EQ(ask(read_of(first_digest)).operations.size(), 1u);
    EXPECT_EQ(answer.operations[0].data, "v");
    // None of the second_digest cases created a record.
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(record_store_test, record_size_counts_names_and_values_up_to_the_limit)
{
    // 1 name byte plus 99 value bytes is exactly 100, so the write is accepted.
    EXPECT_EQ(result_of(write_of(first_digest, {blob_bin("d", std::string(99, 'x'))})), 0);
    // Adding the 1-byte name "e" with an empty value makes 101, so the write is refused and the
    // record keeps its 100 bytes.
    EXPECT_EQ(result_of(write_of(first_digest, {blob_bin("e", "")})), 13);
}

TEST_F(record_store_test, delete_and_removing_the_last_bin_both_end_the_record)
{
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("d", "v")})), 0);
    // A delete needs no operations: the remove path, unlike write, does not check them.
    ASSERT_EQ(result_of(write_of(first_digest, {}, wire::info2::remove)), 0);
    EXPECT_EQ(result_of(read_of(first_digest)), 2);
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("d", "v")})), 0);
    // A null particle deletes the only bin, and the record goes with it.
    ASSERT_EQ(result_of(write_of(first_digest, {{wire::operation_type::write, wire::particle_type::null, "d", ""}})),
              0);
    EXPECT_EQ(result_of(read_of(first_digest)), 2);
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(record_store_test, blobs_can_be_answered_as_strings)
{
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("d", "v")})), 0);
    // The second argument turns on blobs_as_strings.
    const wire::message &read = ask(read_of(first_digest), true);
    ASSERT_EQ(read.operations.size(), 1u);
    EXPECT_EQ(read.operations[0].particle, wire::particle_type::string);
    EXPECT_EQ(read.operations[0].data, "v");
}

TEST_F(record_store_test, a_read_with_named_bins_answers_only_those)
{
    ASSERT_EQ(result_of(write_of(first_digest, {blob_bin("a", "1"), blob_bin("b", "2")})), 0);
    // request_for sets no info bits; the read bit alone, without get_all, lets the operations
    // choose the bins.
    wire::message read = request_for(first_digest);
    read.info1 = wire::info1::read;
    // Only the bin name of a read operation matters; its particle and data are ignored.
    read.operations = {{wire::operation_type::read, wire::particle_type::null, "b", ""}};
    ASSERT_EQ(ask(read).operations.size(), 1u);
    EXPECT_EQ(answer.operations[0].bin_name, "b");
}

} // namespace
} // namespace citrusleaf::node
