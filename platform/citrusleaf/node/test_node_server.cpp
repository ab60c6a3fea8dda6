/*
 * Serves the wire protocol over TCP. The constructor opens the optional request log and the
 * listening socket, and run accepts connections forever, detaching one thread per connection to
 * run serve. serve buffers incoming bytes until scan_frame reports a complete frame, then hands
 * that frame to answer_frame. answer_frame answers info frames with answer_info and decodes the
 * rest as record requests for store_, applying the delay and half-send switches. Connection
 * threads share store_ (guarded by its own mutex), the request log (guarded by log_mutex_) and the
 * atomic record_answers_ counter.
 */
#include "test_node_server.hpp"

#include "info_answers.hpp"
#include "wire/codec.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace citrusleaf::node {
namespace {

// Room for a record of the largest size with its names and headers; a frame
// beyond that closes the connection.
constexpr std::size_t frame_overhead = std::size_t{1} << 20;

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE, and a return of 0 also counts as failure.
bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

test_node_server::test_node_server(const test_node_options &options)
    : options_(options), port_(options.address.port()), store_(options.max_record_size)
{
    // Append mode, so frames from successive runs build up in the same file.
    if (!options_.request_log.empty()) {
        request_log_ = std::fopen(options_.request_log.c_str(), "a");
        if (!request_log_)
            throw std::runtime_error("cannot open the request log " + options_.request_log + ": " +
                                     std::strerror(errno));
    }
    const auto address = options_.address;
    listener_ = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener_ < 0 || ::bind(listener_, address.data(), static_cast<socklen_t>(address.size())) != 0 ||
        ::listen(listener_, 128) != 0) {
        // errno is saved before close, which could change it.
        const std::string reason = std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        if (request_log_)
            std::fclose(request_log_);
        throw std::runtime_error("cannot listen on " + address.address().to_string() + ":" +
                                 std::to_string(address.port()) + ": " + reason);
    }
}

test_node_server::~test_node_server()
{
    ::close(listener_);
    if (request_log_)
        std::fclose(request_log_);
}

void test_node_server::run()
{
    for (;;) {
        // Accept errors are ignored, and the loop simply tries again.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // TCP_NODELAY sends small answers without waiting to merge them with later data.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The detached thread uses this, so the server must outlive every connection; run never
        // returns.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void test_node_server::serve(int fd)
{
    // With the default 8 MiB record limit, a frame may carry up to 9 MiB of payload.
    const std::size_t max_payload = options_.max_record_size + frame_overhead;
    std::string incoming;
    std::string answer;
    char chunk[64 * 1024];
    for (;;) {
        // Frames are scanned before recv, so requests that arrived together are answered from the
        // buffer without waiting for more input.
        const wire::frame_scan scan = wire::scan_frame(incoming, max_payload);
        if (scan.state == wire::frame_state::malformed || scan.state == wire::frame_state::oversized)
            break;
        if (scan.state == wire::frame_state::complete) {
            answer.clear();
            if (!answer_frame(fd, std::string_view(incoming).substr(0, scan.frame_size), answer))
                break;
            // The frame is dropped from the buffer only after it has been answered; the bytes
            // after it stay for the next scan.
            incoming.erase(0, scan.frame_size);
            continue;
        }
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed its side; any other error also ends the connection.
        if (received <= 0)
            break;
        incoming.append(chunk, static_cast<std::size_t>(received));
    }
    ::close(fd);
}

bool test_node_server::answer_frame(int fd, std::string_view frame, std::string &answer)
{
    log_request(frame);
    // The frame is scanned again only to read its type; it is already known to be complete.
    if (wire::scan_frame(frame).type == wire::frame_type::info) {
        std::vector<wire::info_entry> names;
        if (!wire::decode_info(frame, names))
            return false;
        // Info answers are never delayed or cut short, and they do not count toward
        // delayed_answers.
        answer_info(names, port_, answer);
        return send_all(fd, answer);
    }
    wire::message request;
    if (!wire::decode_message(frame, request))
        return false;
    store_.answer(request, options_.blobs_as_strings, answer);
    // The delay comes after the store has answered, so a delayed write has already been applied
    // when the client gives up waiting.
    if (delays_next_answer())
        std::this_thread::sleep_for(options_.answer_delay);
    if (options_.drop_mid_answer) {
        // With an odd length the smaller half goes out: 61 bytes send 30. Returning false closes
        // the connection whether or not the send succeeded.
        send_all(fd, std::string_view(answer).substr(0, answer.size() / 2));
        return false;
    }
    return send_all(fd, answer);
}

bool test_node_server::delays_next_answer()
{
    // Every record answer increments the counter, across all connections and even when no delay is
    // set. With delayed_answers 2, the answers counted 0 and 1 wait and the third does not.
    const std::size_t answered_before = record_answers_++;
    return options_.answer_delay.count() > 0 &&
           (options_.delayed_answers == 0 || answered_before < options_.delayed_answers);
}

void test_node_server::log_request(std::string_view frame)
{
    if (!request_log_)
        return;
    // The lock keeps frames logged by different connection threads from mixing within a line.
    const std::lock_guard<std::mutex> lock(log_mutex_);
    for (const char byte : frame)
        std::fprintf(request_log_, "%02x", static_cast<unsigned char>(byte));
    std::fputc('\n', request_log_);
    // Flushed after each line, so the log can be read while the node is still running.
    std::fflush(request_log_);
}

} // namespace citrusleaf::node
