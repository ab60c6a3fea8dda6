#include "comparison/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <array>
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

// Sends one command whose arguments are passed with their lengths, so keys
// and values may hold any byte; null when the connection failed.
template <std::size_t count>
reply_ptr send(redisContext *context, const std::array<std::string_view, count> &arguments)
{
    std::array<const char *, count> data;
    std::array<std::size_t, count> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = arguments[i].data();
        sizes[i] = arguments[i].size();
    }
    return reply_ptr(static_cast<redisReply *>(redisCommandArgv(context, count, data.data(), sizes.data())));
}

template <std::size_t count>
void run(redisContext *context, const std::array<std::string_view, count> &arguments, const char *failure)
{
    const reply_ptr reply = send(context, arguments);
    if (!reply || reply->type == REDIS_REPLY_ERROR)
        throw std::runtime_error(failure);
}

timeval as_timeval(std::chrono::milliseconds time_out)
{
    timeval limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(time_out.count() / 1000);
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>(time_out.count() % 1000 * 1000);
    return limit;
}

} // namespace

redis_client::redis_client(const config &settings, std::chrono::milliseconds time_out)
    : context(redisConnectWithTimeout(settings.daemon.address().to_string().c_str(), settings.daemon.port(),
                                      as_timeval(time_out)))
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
    run<3>(context, {"SET", key, value}, "could not put entry");
}

void redis_client::update(const std::string &key, const std::string &value)
{
    run<3>(context, {"SET", key, value}, "could not update entry");
}

void redis_client::remove(const std::string &key) { run<2>(context, {"DEL", key}, "could not delete entry"); }

void redis_client::get(const std::string &key, std::string &value, std::uint64_t)
{
    const reply_ptr reply = send<2>(context, {"GET", key});
    if (!reply || reply->type != REDIS_REPLY_STRING)
        throw std::runtime_error("could not get entry");
    value.assign(reply->str, reply->len);
}

} // namespace bench
