/*
 * Turns a host string and port into a TCP endpoint. A numeric IPv4 or IPv6 address is used as
 * written; any other string goes to the system resolver, which answers only with families
 * configured on this machine.
 */
#include <vlm/resolve.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace vlm::network {

boost::asio::ip::tcp::endpoint resolve(std::string host, unsigned short port, boost::system::error_code &error)
{
    if (host.empty()) {
        // An empty host is refused before parsing or lookup, with a default endpoint returned.
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return {};
    }

    const auto address = boost::asio::ip::make_address(host, error);
    if (!error)
        return {address, port};

    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    // Drops the parse failure so that the caller sees only the resolver's outcome.
    error = {};
    const auto results = resolver.resolve(host, "", boost::asio::ip::resolver_base::address_configured, error);
    if (error)
        return {};
    // An empty answer must not pass for a found address.
    if (results.empty()) {
        error = boost::asio::error::host_not_found;
        return {};
    }
    return {results.begin()->endpoint().address(), port};
}

} // namespace vlm::network
