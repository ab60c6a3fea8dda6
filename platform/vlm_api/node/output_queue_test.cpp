/*
 * Tests output_queue by comparing what it sends with frames encoded directly by the codec. Answers
 * are appended, some with a large shared content and some copied, then drained through a
 * non-blocking Unix socket pair. Its small send buffer makes sendmsg stop part-way through frames
 * and pieces.
 */
#include "output_queue.hpp"

#include "protocol/codec.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vlm::node {
namespace {

using protocol::response;
using protocol::status;

std::string frame_of(const response &message)
{
    std::string frame;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function.
    EXPECT_TRUE(protocol::encode_response(message, frame));
    return frame;
}

// Sends the queue through a socket pair with a small buffer, so that sends
// stop within frames and pieces; returns what came out at the other end.
std::string sent_through_socket(output_queue &queue)
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Far smaller than the 200 KiB contents below, so most sends are partial.
    const int small = 4096;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string received;
    // The round limit keeps a stuck queue from hanging the test; each round sends what fits and
    // reads up to 3000 bytes.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        const output_queue::outcome outcome = queue.send_to(ends[0]);
        EXPECT_NE(outcome, output_queue::outcome::broken);
        char chunk[3000];
        const ssize_t got = ::recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0)
            received.append(chunk, static_cast<std::size_t>(got));
        // Stops only when everything was sent and a read found nothing left, so bytes still in the
        // socket are collected first.
        if (outcome == output_queue::outcome::sent && got <= 0)
            break;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return received;
}

TEST(node_output_queue, answers_go_out_in_order_whether_copied_or_shared)
{
    // 200 KiB is over the 64 KiB size from which the queue sends a content by reference.
    const content large(std::string(200 * 1024, 'L'));
    const content small("small");
    const response answers[] = {
        {status::success, 0, small.bytes(), {}}, {status::success, 0, large.bytes(), {}},
        {status::not_found, 0, {}, {}},          {status::success, 0, large.bytes(), {}},
        {status::success, 3, {}, {"a", "b"}},
    };
    output_queue queue;
    std::string expected;
    for (const response &answer : answers) {
        // Answers with more than 5 bytes of content get the large content, so they are shared; the
        // rest get small and are copied.
        ASSERT_TRUE(queue.append(answer, answer.content.size() > 5 ? large : small));
        expected += frame_of(answer);
    }
    // The size counts shared bytes as well as copied ones, so it equals the length of the plain
    // encoding.
    EXPECT_EQ(queue.size(), expected.size());
    EXPECT_EQ(sent_through_socket(queue), expected);
    EXPECT_TRUE(queue.empty());
}

TEST(node_output_queue, a_large_content_is_sent_from_the_content_it_came_with_only)
{
    // A view of other bytes than the kept content's is copied: the queue
    // cannot keep those bytes alive.
    std::string elsewhere(100 * 1024, 'e');
    output_queue queue;
    ASSERT_TRUE(queue.append({status::success, 0, elsewhere, {}}, content("other")));
    const std::string expected = frame_of({status::success, 0, elsewhere, {}});
    // Overwriting after append shows that the bytes were copied; a reference would send X instead.
    elsewhere.assign(elsewhere.size(), 'X');
    EXPECT_EQ(sent_through_socket(queue), expected);
}

TEST(node_output_queue, a_response_that_does_not_fit_a_frame_appends_nothing)
{
    output_queue queue;
    // The single 70000-byte field makes the frame unencodable, so append must return false and
    // leave nothing queued.
    EXPECT_FALSE(queue.append({status::success, 0, {}, {std::string(70000, 'a')}}, content()));
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace vlm::node
