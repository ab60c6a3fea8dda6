#include "comparison/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

namespace bench {

namespace {

struct release_reply {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using reply_ptr = std::unique_ptr<redisReply, release_reply>;

timeval as_timeval(std::chrono::microseconds time_out)
{
    timeval limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(time_out.count() / 1000000);
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>(time_out.count() % 1000000);
    return limit;
}

// The socket's own time-out bounds each read and write; a command of
// several of them (a reply dripped byte by byte, a request taken so) lowers
// it to what is left of the command's time-out, so that the command ends at
// its deadline, give or take a hundredth of the time-out. Past the deadline
// the context is left in error, as hiredis leaves it after a time-out of its
// own. A command that takes less than that hundredth costs no system call.
class deadline {
public:
    deadline(redisContext *context, std::chrono::milliseconds time_out)
        : connection(context), whole(time_out), end(std::chrono::steady_clock::now() + time_out), socket(time_out)
    {}
    ~deadline()
    {
        if (socket != whole && connection->err == 0)
            redisSetTimeout(connection, as_timeval(whole));
    }
    deadline(const deadline &) = delete;
    deadline &operator=(const deadline &) = delete;

    // Before each read or write: false, with the context in error, once the
    // deadline has passed.
    bool allows_io()
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            connection->err = REDIS_ERR_IO;
            std::snprintf(connection->errstr, sizeof connection->errstr, "%s", "command timed out");
            return false;
        }
        if (left < socket - whole / 100) {
            redisSetTimeout(connection, as_timeval(left));
            socket = left;
        }
        return true;
    }

private:
    redisContext *connection;
    std::chrono::milliseconds whole;
    std::chrono::steady_clock::time_point end;
    std::chrono::microseconds socket; // the socket's time-out now
};

// Room for what a reply holds besides a value: its type, length and line
// ends, or a status or error line.
constexpr std::size_t reply_room = 4096;

// Reads the bytes that have arrived into the context's reader, as
// redisBufferRead does, counting them in received; past longest bytes for
// one reply it stops with too_long set and the context left in error. False
// when the connection failed.
bool read_some(redisContext *context, std::size_t longest, std::size_t &received, bool &too_long)
{
    char chunk[16 * 1024];
    const ssize_t got = ::read(context->fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true; // the deadline decides
    const char *failure = got == 0 ? "Server closed the connection" : got < 0 ? "read failed" : nullptr;
    if (got > 0) {
        received += static_cast<std::size_t>(got);
        too_long = received > longest;
        if (!too_long)
            return redisReaderFeed(context->reader, chunk, static_cast<std::size_t>(got)) == REDIS_OK;
        failure = "reply too long";
    }
    context->err = got == 0 ? REDIS_ERR_EOF : REDIS_ERR_IO;
    std::snprintf(context->errstr, sizeof context->errstr, "%s", failure);
    return false;
}

// What became of a command.
struct outcome {
    reply_ptr reply; // null when the connection failed, the time-out passed or the reply was too long
    bool too_long = false;
};

// Sends one command whose arguments are passed with their lengths, so keys
// and values may hold any byte, and reads its reply within time_out and
// within longest bytes.
template <std::size_t count>
outcome send(redisContext *context, const std::array<std::string_view, count> &arguments,
             std::chrono::milliseconds time_out, std::size_t longest)
{
    std::array<const char *, count> data;
    std::array<std::size_t, count> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = arguments[i].data();
        sizes[i] = arguments[i].size();
    }
    outcome result;
    if (context->err != 0 || redisAppendCommandArgv(context, count, data.data(), sizes.data()) != REDIS_OK)
        return result;
    deadline limit(context, time_out);
    for (int done = 0; !done;)
        if (!limit.allows_io() || redisBufferWrite(context, &done) != REDIS_OK)
            return result;
    void *reply = nullptr;
    std::size_t received = 0;
    while (redisGetReplyFromReader(context, &reply) == REDIS_OK && reply == nullptr)
        if (!limit.allows_io() || !read_some(context, longest, received, result.too_long))
            return result;
    result.reply.reset(static_cast<redisReply *>(reply));
    return result;
}

// failure, with the reason when the reply was longer than a test can need.
[[noreturn]] void fail(const char *failure, const outcome &result, std::size_t longest)
{
    if (result.too_long)
        throw std::runtime_error(std::string(failure) + ": a reply of more than " + std::to_string(longest) + " bytes");
    throw std::runtime_error(failure);
}

template <std::size_t count>
void run(redisContext *context, const std::array<std::string_view, count> &arguments,
         std::chrono::milliseconds time_out, const char *failure)
{
    const outcome result = send(context, arguments, time_out, reply_room);
    if (!result.reply || result.reply->type == REDIS_REPLY_ERROR)
        fail(failure, result, reply_room);
}

} // namespace

redis_client::redis_client(const config &settings, std::chrono::milliseconds time_out)
    : command_time_out(time_out), context(redisConnectWithTimeout(settings.daemon.address().to_string().c_str(),
                                                                  settings.daemon.port(), as_timeval(time_out)))
{
    // After a command's time-out the context stays in error: every later
    // command fails at once, so a stopped server costs one time-out per client.
    if (context == nullptr || context->err != 0 || redisSetTimeout(context, as_timeval(time_out)) != REDIS_OK) {
        if (context != nullptr)
            redisFree(context);
        context = nullptr;
        throw std::runtime_error("Cannot connect to redis server");
    }
}

redis_client::~redis_client()
{
    if (context != nullptr)
        redisFree(context);
}

void redis_client::put(const std::string &key, const std::string &value)
{
    run<3>(context, {"SET", key, value}, command_time_out, "could not put entry");
}

void redis_client::update(const std::string &key, const std::string &value)
{
    run<3>(context, {"SET", key, value}, command_time_out, "could not update entry");
}

void redis_client::remove(const std::string &key)
{
    run<2>(context, {"DEL", key}, command_time_out, "could not delete entry");
}

void redis_client::get(const std::string &key, std::string &value, std::uint64_t expected_size)
{
    // A value longer than the one written cannot match it: it is not held.
    const std::size_t longest = static_cast<std::size_t>(
        std::min<std::uint64_t>(expected_size, std::numeric_limits<std::size_t>::max() - reply_room) + reply_room);
    const outcome result = send<2>(context, {"GET", key}, command_time_out, longest);
    if (!result.reply || result.reply->type != REDIS_REPLY_STRING)
        fail("could not get entry", result, longest);
    value.assign(result.reply->str, result.reply->len);
}

} // namespace bench
