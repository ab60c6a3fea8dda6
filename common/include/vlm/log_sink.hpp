// The sinks a logger sends its records to, and the visitor that hands one
// batch of records to one sink. Sinks are used by the flushing thread only,
// one flush at a time, so they need no locks of their own.
#pragma once

#include <cstdio>

#include <boost/variant.hpp>

#include <vlm/log_packet.hpp>
#include <vlm/log_sink_console.hpp>
#include <vlm/log_sink_file.hpp>

namespace vlm::log {

// The system log, identity "vlm", facility LOG_USER; opened once per batch.
struct log_sink_syslog {};

struct log_sink_callback {
    log_callback callback;
};

// The alternatives' order is the variant's index: console 0, file 1,
// syslog 2, callback 3.
using log_sink = boost::variant<log_sink_console, log_sink_file, log_sink_syslog, log_sink_callback>;

// The system log priority of a level: detailed and debug LOG_DEBUG, info
// LOG_INFO, warning LOG_WARNING, error LOG_ERR, panic LOG_ALERT, any other
// value LOG_INFO.
int syslog_priority(log_level level);

// The system log connection of one batch: openlog on construction, closelog
// on destruction.
class syslog_batch {
public:
    syslog_batch();
    ~syslog_batch();
    syslog_batch(const syslog_batch &) = delete;
    syslog_batch &operator=(const syslog_batch &) = delete;

    // One syslog call with the record's text at its level's priority.
    void send(const log_packet *record) const;
};

// Calls `callback` with the record's fields; what it throws is ignored.
void send_to_callback(log_callback callback, const log_packet *record) noexcept;

// Hands the batch [begin, end) to the sink it visits, in order. Entries may
// be null (a record the pool could not provide): no sink sees those.
// Example: boost::apply_visitor(send_to_sink<log_packet* const*>(batch, batch + count), sink);
template <typename Iterator>
class send_to_sink : public boost::static_visitor<void> {
public:
    send_to_sink(Iterator begin, Iterator end) : begin_(begin), end_(end) {}

    // Standard output is flushed after every batch: a process that aborts
    // right after a flush (the terminate handler) must not lose its lines.
    void operator()(const log_sink_console &sink) const
    {
        for_each_record([&sink](const log_packet *record) { sink.send(record); });
        std::fflush(stdout);
    }

    void operator()(log_sink_file &sink) const
    {
        if (!sink.open())
            return;
        for_each_record([&sink](const log_packet *record) { sink.send(record); });
        sink.close();
    }

    void operator()(const log_sink_syslog &) const
    {
        const syslog_batch connection;
        for_each_record([&connection](const log_packet *record) { connection.send(record); });
    }

    void operator()(const log_sink_callback &sink) const
    {
        for_each_record([&sink](const log_packet *record) { send_to_callback(sink.callback, record); });
    }

private:
    template <typename Send>
    void for_each_record(Send send) const
    {
        for (auto it = begin_; it != end_; ++it)
            if (*it != nullptr)
                send(*it);
    }

    Iterator begin_;
    Iterator end_;
};

} // namespace vlm::log
