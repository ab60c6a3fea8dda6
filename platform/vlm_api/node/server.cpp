/*
 * Runs the node on its main thread. The constructor reserves memory, binds the listening socket,
 * records the bound address in facts_, opens a signalfd for SIGINT and SIGTERM and an eventfd for
 * client stops, and builds one worker per thread, each with its own request_handler. run starts
 * the workers and then blocks in wait_for_stop. That loop polls the three descriptors once a
 * second: it accepts new connections, sweeps expired entries and returns the stop reason. Worker
 * threads reach back only through request_stop, which writes stop_reason_ under stop_lock_ and
 * wakes the poll through the eventfd.
 */
#include "server.hpp"

#include "log.hpp"
#include "memory_release.hpp"
#include "memory_reserve.hpp"
#include "protocol/codec.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vlm::node {
namespace {

std::string error_text(int error) { return std::system_category().message(error); }

// Numeric address and port of a socket address, as "address:port".
std::string endpoint_text(const sockaddr_storage &address, std::string &host, std::uint16_t &port)
{
    // Stays empty if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    // Any family other than IPv6 is read as IPv4.
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    host = text;
    return host + ":" + std::to_string(port);
}

int listen_on(const node_options &options)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV is used because the port is always a number, so no service lookup is needed.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string where = options.host + ":" + std::to_string(options.port);
    const int resolved = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found);
    if (resolved != 0)
        throw std::runtime_error("cannot resolve " + where + ": " + ::gai_strerror(resolved));
    int error = 0;
    // Tries each resolved address in order and keeps the first that both binds and listens. error
    // holds the errno of the last failure, for the thrown message.
    for (const addrinfo *address = found; address; address = address->ai_next) {
        // Non-blocking, so accept_all can drain waiting connections until EAGAIN.
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // SO_REUSEADDR lets a restarted node bind while old connections on the port linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw std::runtime_error("cannot listen on " + where + ": " + error_text(error));
}

std::uint64_t seconds_since_epoch()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

} // namespace

// counters_ gets one slot per thread; worker i counts in slot i.
server::server(const node_options &options) : options_(options), counters_(options.threads)
{
    // What cannot be had now is held back once the address space is there.
    hold_memory_reserve();
    listen_fd_ = listen_on(options);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &size);
    endpoint_text(bound, facts_.address, facts_.port);
    facts_.threads = options.threads;
    facts_.max_entry_size = options.max_entry_size;
    facts_.started = std::chrono::steady_clock::now();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The signalfd sees the signals only because they are blocked, as the header requires.
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd_ < 0 || stop_fd_ < 0)
        throw std::runtime_error("cannot watch for the stop: " + error_text(errno));

    const std::size_t max_frame = protocol::max_request_frame(options.max_entry_size);
    for (std::size_t i = 0; i < options.threads; ++i) {
        // The lambda captures this, so workers must stop before the server goes away; the
        // destructor stops them first.
        request_handler handler(entries_, counters_, facts_, i,
                                [this](std::string_view reason) { request_stop(reason); });
        workers_.push_back(std::make_unique<worker>(std::move(handler), counters_, max_frame, options.frame_timeout));
    }
}

server::~server()
{
    for (auto &each : workers_)
        each->stop();
    // Descriptors still at -1 were never opened and are skipped.
    for (const int fd : {listen_fd_, signal_fd_, stop_fd_})
        if (fd >= 0)
            ::close(fd);
}

void server::request_stop(std::string_view reason)
{
    {
        const std::lock_guard<std::mutex> held(stop_lock_);
        // Stored under the lock because this runs on a worker thread while wait_for_stop reads it
        // on the main thread.
        stop_reason_ = "stop requested by a client: \"" + printable(reason) + "\"";
    }
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes stop_fd_ readable and ends the poll. The result
    // is ignored.
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
}

void server::accept_all()
{
    // Loops until accept4 fails, because one readable event may stand for several waiting
    // connections.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            // These errors end this round only. If connections still wait, the socket is reported
            // readable again on the next poll.
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
                return;
            // Out of descriptors or memory: said once, then counted until it
            // ends. (Logging a change of error may itself set errno.)
            if (accept_failures_ > 0 && error != accept_error_)
                report_accept_failures();
            // Only the first failure of a run is logged; the others are counted. For example,
            // three EMFILE failures followed by a success give one log line at the first failure
            // and then "failures to accept in a row: 3" at the success.
            if (accept_failures_++ == 0) {
                accept_error_ = error;
                log_line("cannot accept a connection: " + error_text(error) + " (retrying every 100 ms)");
            }
            // The waiting connection keeps the socket readable: pause
            // instead of spinning on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        if (accept_failures_ > 0)
            report_accept_failures();
        // Answers are small and written in one piece: send them at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        counters_.connection_opened();
        try {
            std::string host;
            std::uint16_t port = 0;
            // Hands out connections in turn. endpoint_text fills host and port, but only the
            // "address:port" text is passed on.
            workers_[next_worker_]->adopt(fd, endpoint_text(peer, host, port));
        } catch (const std::bad_alloc &) {
            spend_memory_reserve();
            // The worker has not taken it: the node goes on without it.
            log_line("closing a new connection: out of memory");
            ::close(fd);
            counters_.connection_closed();
        }
        // Advances even when adopt failed, so the next connection goes to the next worker.
        next_worker_ = (next_worker_ + 1) % workers_.size();
    }
}

void server::report_accept_failures()
{
    log_line("failures to accept in a row: " + std::to_string(accept_failures_) + " (" + error_text(accept_error_) +
             ")");
    accept_failures_ = 0;
}

std::string server::wait_for_stop()
{
    auto next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        pollfd watched[] = {{listen_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // The 1000 ms timeout lets the sweep run even when nothing arrives.
        const int ready = ::poll(watched, 3, 1000);
        if (ready < 0 && errno != EINTR)
            return "poll failed: " + error_text(errno);
        // A signal wins over a client stop and over accepting. Only one signal is read.
        if (watched[1].revents & POLLIN) {
            signalfd_siginfo received{};
            [[maybe_unused]] const ssize_t got = ::read(signal_fd_, &received, sizeof received);
            // For example, SIGTERM gives "signal TERM".
            return std::string("signal ") + ::sigabbrev_np(static_cast<int>(received.ssi_signo));
        }
        if (watched[2].revents & POLLIN) {
            const std::lock_guard<std::mutex> held(stop_lock_);
            return stop_reason_;
        }
        if (watched[0].revents & POLLIN)
            accept_all();
        // The next sweep is timed from the end of this one, so a slow sweep pushes the next one
        // back.
        if (std::chrono::steady_clock::now() >= next_sweep) {
            // Uses wall-clock seconds, the same clock that request_handler gives the store for
            // expiries.
            entries_.remove_expired(seconds_since_epoch());
            release_thread_memory();
            // Memory also comes back without entries going: frames and
            // connections that were dropped, what the allocator gave back.
            hold_memory_reserve();
            next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
    }
}

void server::run()
{
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        try {
            // Thread creation failure comes as std::system_error; it is rethrown with the worker's
            // number counted from 1.
            workers_[i]->start();
        } catch (const std::system_error &error) {
            throw std::runtime_error("cannot start worker thread " + std::to_string(i + 1) + " of " +
                                     std::to_string(workers_.size()) + ": " + error.code().message());
        }
    }
    log_line("listening on " + facts_.address + ":" + std::to_string(facts_.port) + " (" +
             std::to_string(facts_.threads) + " threads, max entry size " + std::to_string(facts_.max_entry_size) +
             " bytes)");
    const std::string reason = wait_for_stop();
    // Flushes a pending count of failed accepts before the stop is logged.
    if (accept_failures_ > 0)
        report_accept_failures();
    log_line("stopping: " + reason);
    for (auto &each : workers_)
        each->stop();
    log_line("stopped");
}

} // namespace vlm::node
