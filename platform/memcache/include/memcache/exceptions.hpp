// The errors of the memcache client. Every failure of an operation is thrown
// as one of these; all derive from memcache::exception, a std::runtime_error,
// so a caller that only wants the text catches std::exception.
#pragma once

#include <stdexcept>
#include <string>

namespace memcache {

class exception : public std::runtime_error {
public:
    explicit exception(const std::string &what) : std::runtime_error(what) {}
};

// get or delete of a key the server does not hold.
class key_not_found : public exception {
public:
    key_not_found() : exception("key not found") {}
};

// The server refused a request as malformed (CLIENT_ERROR). detail is the
// client library's description, with what the server said.
class malformed_data : public exception {
public:
    explicit malformed_data(const std::string &detail) : exception("malformed data: " + detail) {}
};

// A key the text protocol cannot carry: empty, longer than 250 bytes, or
// holding a space or a control character.
class invalid_key : public exception {
public:
    invalid_key() : exception("invalid key") {}
};

// No server to talk to: none registered, or the chosen one cannot be reached.
// detail names the server, when there is one.
class no_available_servers : public exception {
public:
    no_available_servers() : exception("no available servers") {}
    explicit no_available_servers(const std::string &detail) : exception("no available servers: " + detail) {}
};

// A server pool index at or beyond the number of pools.
class offset_out_of_bounds : public exception {
public:
    offset_out_of_bounds() : exception("server pool index out of bounds") {}
};

// add of an existing key, replace of an absent one, or a value over the
// server's item size: the server did not store it. detail gives the reason
// when it is not the key's presence.
class key_not_stored : public exception {
public:
    key_not_stored() : exception("key not stored") {}
    explicit key_not_stored(const std::string &detail) : exception("key not stored: " + detail) {}
};

// An answer of the server that the request did not expect, or that cannot
// be true (a value longer than what was received). detail is the client
// library's description of it, or ours.
class invalid_response_found : public exception {
public:
    explicit invalid_response_found(const std::string &detail) : exception("invalid response found: " + detail) {}
};

} // namespace memcache
