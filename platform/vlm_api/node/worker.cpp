/*
 * Runs one thread's epoll loop over sockets that other threads hand it. adopt queues a socket
 * under pending_lock_ and bumps an eventfd. The loop knows that eventfd by its null data pointer,
 * moves the queue into connections_, and registers each socket with its watched entry as the epoll
 * data. serve passes ready events to the peer_connection and switches the registration between
 * input and output. Periodically the loop closes stalled connections; stop sets a flag, wakes the
 * loop and joins it, and the loop then counts its remaining connections closed and destroys them.
 */
#include "worker.hpp"

#include "log.hpp"
#include "memory_release.hpp"
#include "memory_reserve.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace vlm::node {
namespace {

// Passes a non-negative system call result through; a negative one becomes a std::system_error
// carrying errno and the call's name.
int checked(int result, const char *what)
{
    if (result < 0)
        throw std::system_error(errno, std::generic_category(), what);
    return result;
}

} // namespace

worker::worker(request_handler handler, statistics &counters, std::size_t max_frame_size,
               std::chrono::milliseconds frame_timeout)
    : handler_(std::move(handler)), counters_(counters), max_frame_size_(max_frame_size), frame_timeout_(frame_timeout)
{
    epoll_fd_ = checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    // Non-blocking, so a read while the counter is already zero returns at once instead of holding
    // up the loop.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        ::close(epoll_fd_);
        // The epoll descriptor is closed first because a constructor that throws runs no
        // destructor; checked(-1) then throws with the errno that eventfd left.
        checked(-1, "eventfd");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    // A null pointer marks the wake-up descriptor: every connection's entry carries a non-null
    // watched pointer, which is how run tells them apart.
    wake.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
}

worker::~worker()
{
    // The thread is joined before the descriptors it waits on are closed.
    stop();
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

void worker::start()
{
    // Call this once: assigning to a std::thread that is still joinable calls std::terminate.
    thread_ = std::thread([this] { run(); });
}

void worker::adopt(int fd, std::string peer)
{
    {
        const std::lock_guard<std::mutex> held(pending_lock_);
        // If emplace_back throws std::bad_alloc, the socket is not queued and nothing is written
        // to the eventfd.
        pending_.emplace_back(fd, std::move(peer));
    }
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter; several adoptions before the loop wakes give one readiness
    // event, and take_pending collects them all.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void worker::stop()
{
    // A worker never started, or already stopped, has nothing to join, so the destructor may call
    // this after an explicit stop.
    if (!thread_.joinable())
        return;
    // Set before the wake-up, so the loop woken by it finds the flag at its next check; without
    // the write it would notice only when epoll_wait times out.
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
}

void worker::take_pending()
{
    std::uint64_t count = 0;
    // Reading resets the counter to zero, so the level-triggered wake entry stops being reported
    // until the next adopt or stop.
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    std::vector<std::pair<int, std::string>> arrived;
    {
        const std::lock_guard<std::mutex> held(pending_lock_);
        // Swapping under the lock and registering outside it keeps adopt from waiting on
        // allocations and epoll_ctl.
        arrived.swap(pending_);
    }
    for (auto &[fd, peer] : arrived)
        watch(fd, std::move(peer));
}

void worker::watch(int fd, std::string peer)
{
    watched *entry = nullptr;
    try {
        // entry is set only once the watched object exists; if emplace then throws, made's
        // destructor closes the socket, so the catch closes fd itself only while entry is still
        // null.
        auto made = std::make_unique<watched>(fd, peer, max_frame_size_);
        entry = made.get();
        // Keyed by its own address, so the pointer that epoll hands back finds and erases the
        // owning entry.
        connections_.emplace(entry, std::move(made));
    } catch (const std::bad_alloc &) {
        spend_memory_reserve();
        log_line({"closing connection from ", peer, ": out of memory for a connection"});
        // Once made, the connection closes its socket itself.
        if (!entry)
            ::close(fd);
        counters_.connection_closed();
        return;
    }
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLRDHUP;
    interest.data.ptr = entry;
    // On failure the entry is erased, and destroying it closes the socket.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &interest) != 0) {
        connections_.erase(entry);
        counters_.connection_closed();
    }
}

// The descriptor leaves epoll while it is still open; erasing the entry then destroys the
// connection.
void worker::close_connection(watched *entry)
{
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->connection.fd(), nullptr);
    connections_.erase(entry);
    counters_.connection_closed();
}

void worker::close_stalled()
{
    const auto now = peer_connection::clock::now();
    // Erasing one element leaves the iterators to the others valid.
    for (auto at = connections_.begin(); at != connections_.end();) {
        // The iterator moves on before close_connection erases the current element.
        watched *const entry = (at++)->first;
        if (entry->connection.stalled(now, frame_timeout_))
            close_connection(entry);
    }
}

// An error closes the connection. While answers wait for output, only EPOLLOUT moves them on and a
// hang-up closes; otherwise input and hang-ups go to on_readable. Afterwards the registration
// follows writing(). Example: on_readable leaves an answer unsent, writing() turns true, and the
// socket is then watched for EPOLLOUT alone.
void worker::serve(watched &entry, unsigned events)
{
    using outcome = peer_connection::outcome;
    outcome result = outcome::keep;
    if (events & EPOLLERR)
        result = outcome::close;
    else if (entry.waits_for_output)
        result = (events & EPOLLOUT)   ? entry.connection.on_writable(handler_)
                 : (events & EPOLLHUP) ? outcome::close
                                       : outcome::keep;
    else if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
        result = entry.connection.on_readable(handler_);
    if (result == outcome::close) {
        close_connection(&entry);
        return;
    }
    if (entry.connection.writing() != entry.waits_for_output) {
        entry.waits_for_output = entry.connection.writing();
        epoll_event interest{};
        // Input is not watched while output waits, so no further requests are read until the
        // pending answers are taken.
        interest.events = entry.waits_for_output ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
        interest.data.ptr = &entry;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.connection.fd(), &interest);
    }
}

void worker::run()
{
    constexpr int batch = 128;
    epoll_event events[batch];
    // Stalled frames are looked for this often: at most a second late.
    const auto sweep_period = std::min<std::chrono::milliseconds>(frame_timeout_, std::chrono::seconds(1));
    auto next_sweep = peer_connection::clock::now() + sweep_period;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // The timeout brings the loop round for the sweep and the stopping_ check even when no
        // socket is ready.
        const int ready = ::epoll_wait(epoll_fd_, events, batch, static_cast<int>(sweep_period.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_line(std::string("worker stops: epoll_wait failed: ") + std::system_category().message(errno));
            break;
        }
        for (int i = 0; i < ready; ++i) {
            auto *entry = static_cast<watched *>(events[i].data.ptr);
            if (entry)
                serve(*entry, events[i].events);
            else
                take_pending();
        }
        if (peer_connection::clock::now() >= next_sweep) {
            close_stalled();
            // Entries this worker stored may have been removed by another
            // thread: their memory would otherwise wait for this one's next
            // allocation of the same size.
            release_thread_memory();
            next_sweep = peer_connection::clock::now() + sweep_period;
        }
    }
    // Connections still open are counted closed one by one; clear then destroys them.
    for (std::size_t left = connections_.size(); left > 0; --left)
        counters_.connection_closed();
    connections_.clear();
}

} // namespace vlm::node
