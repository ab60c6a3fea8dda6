// The database's own client: every operation is one call of libvlm_api on a
// connection opened by open(). Keys are passed as NUL-terminated texts, so
// they must not hold a zero byte; values are binary.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

#include <vlm_api.h>

namespace bench {

class vlm_client : public client {
public:
    // Not connected until open().
    vlm_client() = default;
    // Closes the connection.
    ~vlm_client() override;

    // Connects to the node at config.daemon with a request time-out of 10 s.
    // Throws std::runtime_error "cannot create vlm handle", "cannot connect
    // to remote host" or "cannot set the timeout"; after a failure the client
    // is closed again and open() may be retried. Does nothing on an open
    // client.
    void open(const config &settings);

    // Creates the entry; throws "cannot put entry", also when it exists.
    void put(const std::string &key, const std::string &value) override;
    // Creates or replaces the entry; throws "cannot update entry".
    void update(const std::string &key, const std::string &value) override;
    // Deletes the entry; throws "cannot remove entry", also when it is absent.
    void remove(const std::string &key) override;
    // Reads the entry into a buffer of expected_size bytes, read again at the
    // entry's own size when it is larger; value ends up holding exactly the
    // entry's bytes. Throws "cannot get entry", also when it is absent.
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override;

private:
    void close();

    vlm_connection_t handle = nullptr;
};

} // namespace bench
