#include "comparison/vlm_client.hpp"

#include <stdexcept>

namespace bench {

namespace {
// Milliseconds; bounds every request so that a stuck node fails the test
// instead of hanging the benchmark.
constexpr int request_timeout = 10000;

void check(vlm_error_t result, const char *failure)
{
    if (result != vlm_error_success)
        throw std::runtime_error(failure);
}
} // namespace

vlm_client::~vlm_client() { close(); }

void vlm_client::close()
{
    if (handle != nullptr) {
        vlm_close(handle);
        handle = nullptr;
    }
}

void vlm_client::open(const config &settings)
{
    if (handle != nullptr)
        return;
    check(vlm_open(&handle, 0), "cannot create vlm handle");
    try {
        const std::string address = settings.daemon.address().to_string();
        check(vlm_connect(handle, address.c_str(), settings.daemon.port()), "cannot connect to remote host");
        check(vlm_set_option(handle, vlm_option_timeout, request_timeout), "cannot set the timeout");
    } catch (...) {
        // A half-open handle would make the next open() a silent no-op.
        close();
        throw;
    }
}

void vlm_client::put(const std::string &key, const std::string &value)
{
    check(vlm_put(handle, key.c_str(), value.data(), value.size(), 0), "cannot put entry");
}

void vlm_client::update(const std::string &key, const std::string &value)
{
    check(vlm_update(handle, key.c_str(), value.data(), value.size(), 0), "cannot update entry");
}

void vlm_client::remove(const std::string &key) { check(vlm_remove(handle, key.c_str()), "cannot remove entry"); }

void vlm_client::get(const std::string &key, std::string &value, std::uint64_t expected_size)
{
    value.resize(expected_size);
    std::size_t length = value.size();
    vlm_error_t result = vlm_get(handle, key.c_str(), value.data(), &length);
    if (result == vlm_error_buffer_too_small) {
        // The hint was short: the library has told the entry's size.
        value.resize(length);
        result = vlm_get(handle, key.c_str(), value.data(), &length);
    }
    check(result, "cannot get entry");
    value.resize(length);
}

} // namespace bench
