// Named start/stop services that report every change of state through the
// logger, and on_schedule, a service whose thread runs a task once per
// period. The logger's own flush thread is an on_schedule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <boost/system/error_code.hpp>

#include <vlm/logger.hpp>

namespace vlm {

namespace detail {

// emit, with the message built here too, so that not even a failure to
// build the message leaves a service's start, stop or thread by exception.
template <typename... Args>
void emit_service_message(log::log_level level, const char *text, const Args &...args) noexcept
{
    try {
        boost::format message(text);
        (message % ... % args);
        log::emit(level, std::move(message));
    } catch (...) {
    }
}

} // namespace detail

// Base of a service named `name`; `Derived` provides start_impl, returning an
// error code, and stop_impl. run and stop are serialised and never throw.
template <typename Derived>
class service {
public:
    explicit service(std::string name) : name_(std::move(name)) {}
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // Starts a stopped service. Returns EINPROGRESS when it already runs,
    // ENOMEM when its resources cannot be allocated, EINTR for any other
    // failure (all in the generic category); each is logged.
    boost::system::error_code run()
    {
        using log::log_level;
        detail::emit_service_message(log_level::detailed, "requested %s service run", name_);
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (running_)
                return boost::system::errc::make_error_code(boost::system::errc::operation_in_progress);
            detail::emit_service_message(log_level::debug, "starting up %s service", name_);
            if (const auto error = derived().start_impl()) {
                detail::emit_service_message(log_level::panic, "could not start %s service: %s", name_,
                                             error.message());
                derived().stop_impl();
                return error;
            }
            running_ = true;
            detail::emit_service_message(log_level::info, "%s service started", name_);
            return {};
        } catch (const std::bad_alloc &) {
            detail::emit_service_message(log_level::panic, "cannot start %s service: not enough memory", name_);
            return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        } catch (const std::exception &e) {
            detail::emit_service_message(log_level::panic, "cannot start %s service, caught exception: %s", name_,
                                         e.what());
            return boost::system::errc::make_error_code(boost::system::errc::interrupted);
        }
    }

    // Stops a running service; a failure is logged and the state kept.
    void stop()
    {
        using log::log_level;
        detail::emit_service_message(log_level::detailed, "requested %s service stop", name_);
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                detail::emit_service_message(log_level::debug, "stopping %s service", name_);
                derived().stop_impl();
                running_ = false;
                detail::emit_service_message(log_level::info, "%s service stopped", name_);
            } else {
                detail::emit_service_message(log_level::detailed, "%s service already stopped", name_);
            }
        } catch (const std::exception &e) {
            detail::emit_service_message(log_level::error, "cannot properly stop %s service, caught exception: %s",
                                         name_, e.what());
        }
    }

    const std::string &name() const { return name_; }

protected:
    ~service() = default;

private:
    Derived &derived() { return static_cast<Derived &>(*this); }

    std::mutex mutex_;
    std::string name_;
    bool running_ = false;
};

// A service whose thread runs Task{}() once per period, the first time one
// period after the start. A stop wakes the thread at once; it does not run
// the task on its way out.
template <typename Task>
class on_schedule : public service<on_schedule<Task>> {
public:
    // The pause between passes for a period under one second: short enough to
    // deliver promptly, long enough not to keep a core busy.
    static constexpr std::chrono::milliseconds shortest_pause{10};
    // Longer periods wait this long, so that now + period always fits the clock.
    static constexpr std::chrono::hours longest_pause{24 * 365 * 100};

    on_schedule(std::string name, std::chrono::seconds period)
        : service<on_schedule<Task>>(std::move(name)), period_(period)
    {}
    ~on_schedule() { this->stop(); }

    // How long the thread waits between passes for `period`.
    static std::chrono::steady_clock::duration pause_for(std::chrono::seconds period)
    {
        // Compared in seconds: converting a huge period to a finer unit would overflow.
        if (period < std::chrono::seconds(1))
            return shortest_pause;
        if (period > longest_pause)
            return longest_pause;
        return period;
    }

private:
    friend class service<on_schedule<Task>>;

    boost::system::error_code start_impl()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            active_ = true;
        }
        thread_.reset(new (std::nothrow) std::thread(&on_schedule::background_thread, this));
        if (!thread_)
            return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return {};
    }

    void stop_impl()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            active_ = false;
        }
        wake_.notify_all();
        if (thread_) {
            thread_->join();
            thread_.reset();
        }
    }

    void background_thread()
    {
        using log::log_level;
        const auto pause = pause_for(period_);
        for (;;) {
            try {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // The steady clock: a system clock set back must not stall the passes.
                    if (active_)
                        wake_.wait_until(lock, std::chrono::steady_clock::now() + pause);
                    if (!active_) {
                        lock.unlock();
                        detail::emit_service_message(log_level::debug, "exiting %s thread", this->name());
                        return;
                    }
                }
                Task{}();
            } catch (const std::exception &e) {
                detail::emit_service_message(log_level::error, "exception caught in %s: %s", this->name(), e.what());
            } catch (...) {
                detail::emit_service_message(log_level::error, "unknown exception caught in %s", this->name());
            }
        }
    }

    std::chrono::seconds period_;
    bool active_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<std::thread> thread_;
};

} // namespace vlm
