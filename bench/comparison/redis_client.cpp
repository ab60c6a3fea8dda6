#include "comparison/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <sys/time.h>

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

// Sends one command whose arguments are passed with their lengths, so keys
// and values may hold any byte, and reads its reply within time_out; null
// when the connection failed or the time-out passed.
template <std::size_t count>
reply_ptr send(redisContext *context, const std::array<std::string_view, count> &arguments,
               std::chrono::milliseconds time_out)
{
    std::array<const char *, count> data;
    std::array<std::size_t, count> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = arguments[i].data();
        sizes[i] = arguments[i].size();
    }
    if (context->err != 0 || redisAppendCommandArgv(context, count, data.data(), sizes.data()) != REDIS_OK)
        return nullptr;
    deadline limit(context, time_out);
    for (int done = 0; !done;)
        if (!limit.allows_io() || redisBufferWrite(context, &done) != REDIS_OK)
            return nullptr;
    void *reply = nullptr;
    while (redisGetReplyFromReader(context, &reply) == REDIS_OK && reply == nullptr)
        if (!limit.allows_io() || redisBufferRead(context) != REDIS_OK)
            return nullptr;
    return reply_ptr(static_cast<redisReply *>(reply));
}

template <std::size_t count>
void run(redisContext *context, const std::array<std::string_view, count> &arguments,
         std::chrono::milliseconds time_out, const char *failure)
{
    const reply_ptr reply = send(context, arguments, time_out);
    if (!reply || reply->type == REDIS_REPLY_ERROR)
        throw std::runtime_error(failure);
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

void redis_client::get(const std::string &key, std::string &value, std::uint64_t)
{
    const reply_ptr reply = send<2>(context, {"GET", key}, command_time_out);
    if (!reply || reply->type != REDIS_REPLY_STRING)
        throw std::runtime_error("could not get entry");
    value.assign(reply->str, reply->len);
}

} // namespace bench
