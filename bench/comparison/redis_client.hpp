// A redis server as the store, through hiredis: one connection, one command
// per operation. Keys and values are binary-safe.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

#include <chrono>

struct redisContext;

namespace bench {

class redis_client : public client {
public:
    // Connects to config.daemon; throws std::runtime_error "Cannot connect to
    // redis server" when that fails. Connecting gives up after time_out, and
    // so does each command, counted from its start to its whole reply, as
    // the other stores' clients do; a command that does throws its
    // operation's text, and every later one fails at once.
    explicit redis_client(const config &settings, std::chrono::milliseconds time_out = std::chrono::seconds(10));
    ~redis_client() override;

    // SET: creates or replaces the entry. Throws "could not put entry".
    void put(const std::string &key, const std::string &value) override;
    // SET as well. Throws "could not update entry".
    void update(const std::string &key, const std::string &value) override;
    // DEL: an absent key is not an error. Throws "could not delete entry".
    void remove(const std::string &key) override;
    // GET: value becomes the entry's bytes. Throws "could not get entry",
    // also when the key is absent, and with ": a reply of more than N bytes"
    // when the reply runs past expected_size and room for its framing (it is
    // not read further, and the connection is given up).
    //
    // Every reply is read only up to what the command can need: the other
    // commands fail the same way past 4096 bytes.
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override;

private:
    std::chrono::milliseconds command_time_out;
    redisContext *context = nullptr;
};

} // namespace bench
