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

// The server refused a request as malformed (CLIENT_ERROR). detail is what
// the server said, escaped.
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

// No server to talk to: none registered, or the chosen one cannot be
// connected. detail names the server and why, when there is one.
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

// An answer of the server that the request did not expect, or that the
// caller cannot use (a value longer than it can need). detail says what is
// wrong, with the server's bytes escaped.
class invalid_response_found : public exception {
public:
    explicit invalid_response_found(const std::string &detail) : exception("invalid response found: " + detail) {}
};

// The server took longer than the operation time-out to take a request and
// send its whole reply (it stopped, or it drips its reply).
class timed_out : public exception {
public:
    timed_out(const std::string &server, long long milliseconds)
        : exception("timed out: no whole reply from " + server + " within " + std::to_string(milliseconds) + " ms")
    {}
};

// The connection failed after it was made: the server closed it, or the
// system reports an error on it. detail names the server and the reason.
class connection_lost : public exception {
public:
    explicit connection_lost(const std::string &detail) : exception("connection lost: " + detail) {}
};

// The server could not carry out a request (SERVER_ERROR); detail is what
// it said, escaped.
class server_error : public exception {
public:
    explicit server_error(const std::string &detail) : exception("server error: " + detail) {}
};

} // namespace memcache
