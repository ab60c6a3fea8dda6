// Runs parsed commands against the shell's one connection.
//
// Each command that touches the database becomes one or two client-library
// calls. A command's result goes to standard output exactly as it is (no line
// end added), its failure as one line to standard error; no failure leaves a
// command. The code of the last command stays in status, from which the
// prompt loop derives "ok" or "ko", its end and the exit status.
#pragma once

#include "commands.hpp"
#include "handle.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace vlm::sh {

class command_runner {
public:
    explicit command_runner(const boost::asio::ip::tcp::endpoint &node) : daemon(node) {}

    void operator()(command::version &c);
    void operator()(command::help &c);
    void operator()(command::exit &c);
    void operator()(command::hop &c);
    void operator()(command::put &c);
    void operator()(command::update &c);
    void operator()(command::remove &c);
    void operator()(command::remove_if &c);
    void operator()(command::remove_all &c);
    void operator()(command::expires_at &c);
    void operator()(command::expires_from_now &c);
    void operator()(command::stop_node &c);
    void operator()(command::get &c);
    void operator()(command::get_update &c);
    void operator()(command::compare_and_swap &c);
    void operator()(command::get_expiry &c);
    void operator()(command::prefix_get &c);
    void operator()(command::node_config &c);
    void operator()(command::node_status &c);
    void operator()(command::node_topology &c);

    boost::asio::ip::tcp::endpoint daemon; // the node to connect to
    vlm::handle handle;                    // null until connected
    int timeout = 60000;                   // the library's time-out while connecting, in ms
    command::status status;

private:
    // Runs one command's work, reporting on standard error any failure that
    // it throws.
    template <typename Work>
    void report_failures(Work work);

    // Stores the library's code and throws for a failure.
    void check(vlm_error_t code);

    // Writes a result to standard output, whatever the stream's state; a
    // failed write is the command's failure, with the write's errno. The
    // exception of a fault signal during it goes on to report_failures.
    void write_result(const std::string &bytes);

    // Writes a content that the library returned, after handing the buffer
    // back.
    void write_content(const void *data, size_t length);

    // Writes the result of a node call.
    void write_node_text(std::string (vlm::handle::*call)(const vlm_remote_node_t &, vlm_error_t &),
                         const endpoint &node);
};

} // namespace vlm::sh
