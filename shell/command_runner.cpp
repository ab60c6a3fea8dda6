/*
 * Carries out each parsed command: every operator() wraps its work in report_failures, which turns
 * what the work throws into one line on standard error. check stores the library code in status
 * before translate_result throws, so status.error holds the code even when the command fails.
 * Results reach standard output through write_result. Buffers owned by the library are copied and
 * handed back before the copy is written. The three node commands share write_node_text, which
 * takes the handle's member function to call.
 */
#include "command_runner.hpp"

#include "api_buffer.hpp"
#include "vlm_exception.hpp"

#include <vlm/humanize_number.hpp>
#include <vlm/standard_streams.hpp>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

namespace vlm::sh {
namespace {

// The record points into node.host's text, so it must not outlive the endpoint.
vlm_remote_node_t node_record(const endpoint &node) { return {node.host.c_str(), node.port, -1}; }

std::string joined(const std::vector<std::string> &aliases)
{
    // For example, {"k:a","k:b"} gives "k:a,k:b", and no aliases give an empty text, which
    // write_result prints as nothing.
    std::string text;
    for (const std::string &alias : aliases) {
        if (!text.empty())
            text += ',';
        text += alias;
    }
    return text;
}

// The time-stamp text counts microseconds in 63 bits (larger counts read as
// dates before 1970), so a later expiry gets its number of seconds instead of
// a wrapped date.
std::string expiry_text(std::uint64_t seconds)
{
    // The largest count shown as a date is 9223372036854 seconds; 9223372036855 times a million
    // would pass the int64 maximum.
    constexpr std::uint64_t latest = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (seconds > latest)
        return "out of range: " + std::to_string(seconds) + " seconds since the epoch";
    // This cannot overflow, since seconds is at most latest here.
    return vlm::tools::humanize_timestamp(seconds * 1000000u);
}

} // namespace

template <typename Work>
void command_runner::report_failures(Work work)
{
    try {
        work();
    } catch (const vlm_exception &failure) {
        std::cerr << failure.what();
        // This text is empty for a code other than a system failure, so only system failures get
        // ": " and a reason.
        const std::string system_text = system_error_text(failure.saved_errno, failure.code);
        if (!system_text.empty())
            std::cerr << ": " << system_text;
        std::cerr << '\n';
    } catch (const std::exception &failure) {
        // Memory that ran out in the shell itself, copying a result, say, is
        // told in the library's words for it.
        const bool out_of_memory = dynamic_cast<const std::bad_alloc *>(&failure) != nullptr;
        std::cerr << (out_of_memory ? vlm_exception(vlm_error_no_memory).what() : failure.what()) << '\n';
        // The library call may have succeeded, but the command did not finish:
        // it must not count as a success.
        if (status.error == vlm_error_success)
            status.error = vlm_error_no_memory;
    }
}

void command_runner::check(vlm_error_t code)
{
    // The code is stored before the throw, so a failed command still leaves its code in status.
    status.error = code;
    translate_result(code);
}

void command_runner::write_result(const std::string &bytes)
{
    // An empty result, such as an empty content or no matching aliases, writes nothing and leaves
    // status as it is.
    if (bytes.empty())
        return;
    // Not through the stream, which would swallow the exception of a fault
    // signal that comes during the write, leaving a failed state that names no error.
    if (const std::error_code error = vlm::sys::write_standard_output(bytes)) {
        // vlm_exception records errno when it is made, so the write's error must be in errno
        // before check throws.
        errno = error.value();
        check(vlm_error_system);
    }
}

void command_runner::write_content(const void *data, size_t length)
{
    // When no buffer was returned, there is nothing to hand back or print.
    if (data == nullptr)
        return;
    // The copy lives outside the scope, so the library's buffer is handed back before the write,
    // which may throw.
    std::string copy;
    {
        // Any buffer returned is handed back, also one with no bytes.
        const auto owner = api_buffer::adopt(handle.get(), data, length);
        // The copy's memory belongs to the string before the bytes go in: an
        // exception thrown into the copy (a fault signal's) then frees it
        // with the string, where assign would lose it.
        copy.reserve(owner->size);
        copy.append(owner->data, owner->size);
    }
    write_result(copy);
}

void command_runner::write_node_text(std::string (vlm::handle::*call)(const vlm_remote_node_t &, vlm_error_t &),
                                     const endpoint &node)
{
    report_failures([&] {
        // The call reports its code through status.error, and translate_result throws on failure
        // before anything is written.
        const std::string text = (handle.*call)(node_record(node), status.error);
        translate_result(status.error);
        write_result(text);
    });
}

void command_runner::operator()(command::version &c)
{
    // version and help set status themselves, inside the call.
    report_failures([&] { write_result(c(handle, status)); });
}

void command_runner::operator()(command::help &c)
{
    report_failures([&] { write_result(c(handle, status)); });
}

void command_runner::operator()(command::exit &)
{
    // exit is requested before the write, so a failed goodbye still ends the loop.
    status.error = vlm_error_success;
    status.exit_requested = true;
    report_failures([&] { write_result("Thank you for flying vlm, we hope to see you soon.\n"); });
}

void command_runner::operator()(command::hop &)
{
    status.error = vlm_error_success;
    report_failures([&] { write_result("Moi, je n'aime pas les hops!\n"); });
}

void command_runner::operator()(command::put &c)
{
    report_failures([&] { check(vlm_put(handle.get(), c.alias.c_str(), c.content.begin, c.content.size(), 0)); });
}

void command_runner::operator()(command::update &c)
{
    report_failures([&] { check(vlm_update(handle.get(), c.alias.c_str(), c.content.begin, c.content.size(), 0)); });
}

void command_runner::operator()(command::remove &c)
{
    report_failures([&] { check(vlm_remove(handle.get(), c.alias.c_str())); });
}

void command_runner::operator()(command::remove_if &c)
{
    report_failures([&] { check(vlm_remove_if(handle.get(), c.alias.c_str(), c.content.begin, c.content.size())); });
}

void command_runner::operator()(command::remove_all &)
{
    report_failures([&] { check(vlm_remove_all(handle.get())); });
}

void command_runner::operator()(command::expires_at &c)
{
    report_failures([&] { check(vlm_expires_at(handle.get(), c.alias.c_str(), c.expiry)); });
}

void command_runner::operator()(command::expires_from_now &c)
{
    report_failures([&] { check(vlm_expires_from_now(handle.get(), c.alias.c_str(), c.delta)); });
}

void command_runner::operator()(command::stop_node &c)
{
    report_failures([&] {
        // The record lives across the call, since the library gets its address.
        const vlm_remote_node_t node = node_record(c.node);
        check(vlm_stop_node(handle.get(), &node, c.reason.c_str()));
    });
}

void command_runner::operator()(command::get &c)
{
    report_failures([&] {
        const void *data = nullptr;
        size_t length = 0;
        check(vlm_get_buffer(handle.get(), c.alias.c_str(), &data, &length));
        write_content(data, length);
    });
}

void command_runner::operator()(command::get_update &c)
{
    report_failures([&] {
        const void *data = nullptr;
        size_t length = 0;
        check(
            vlm_get_buffer_update(handle.get(), c.alias.c_str(), c.content.begin, c.content.size(), 0, &data, &length));
        write_content(data, length);
    });
}

void command_runner::operator()(command::compare_and_swap &c)
{
    report_failures([&] {
        const void *data = nullptr;
        size_t length = 0;
        check(vlm_compare_and_swap(handle.get(), c.alias.c_str(), c.new_value.begin, c.new_value.size(),
                                   c.comparand.begin, c.comparand.size(), 0, &data, &length));
        write_content(data, length);
    });
}

void command_runner::operator()(command::get_expiry &c)
{
    report_failures([&] {
        std::uint64_t seconds = 0;
        check(vlm_get_expiry_time(handle.get(), c.alias.c_str(), &seconds));
        write_result(expiry_text(seconds));
    });
}

void command_runner::operator()(command::prefix_get &c)
{
    report_failures([&] {
        const char **list = nullptr;
        size_t count = 0;
        // On failure check throws here, before list is read.
        check(vlm_prefix_get(handle.get(), c.prefix.c_str(), &list, &count));
        std::vector<std::string> aliases;
        // If copying runs out of memory, the list is still handed back below; the changed code
        // then makes translate_result throw with no aliases printed.
        try {
            aliases.assign(list, list + count);
        } catch (const std::bad_alloc &) {
            aliases.clear();
            status.error = vlm_error_no_memory;
        }
        // The results are freed before translate_result, which may throw.
        vlm_free_results(handle.get(), list, count);
        translate_result(status.error);
        write_result(joined(aliases));
    });
}

void command_runner::operator()(command::node_config &c) { write_node_text(&vlm::handle::node_config, c.node); }

void command_runner::operator()(command::node_status &c) { write_node_text(&vlm::handle::node_status, c.node); }

void command_runner::operator()(command::node_topology &c) { write_node_text(&vlm::handle::node_topology, c.node); }

std::string command::version::operator()(vlm::handle & /*handle*/, status &result) const
{
    result.error = vlm_error_success;
    // The library's texts are copied into strings before they are joined.
    const std::string build = vlm_build();
    const std::string library_version = vlm_version();
    return "vlmsh version " + library_version + " build " + build + "\n";
}

} // namespace vlm::sh
