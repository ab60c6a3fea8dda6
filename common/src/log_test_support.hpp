// What the logger's tests share: a callback sink that keeps every record it
// receives, standard output caught in a file, and a logger for one test.
#pragma once

#include <vlm/log_packet.hpp>
#include <vlm/logger.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vlm::log::test {

// 2001-09-09 01:46:40.123456 UTC
constexpr std::uint64_t sample_time = 1000000000123456;

// A record as emit would fill it; `text` is cut to what a record keeps.
inline log_packet make_record(std::uint64_t time, int level, std::uint32_t thread_id, const std::string &text,
                              std::uint32_t process_id = 1234)
{
    log_packet record{};
    record.time_stamp = time;
    record.level = static_cast<log_level>(level);
    record.thread_id = thread_id;
    record.process_id = process_id;
    record.length = std::min(text.size(), log_packet::max_text_length);
    std::memcpy(record.text, text.data(), record.length);
    return record;
}

// One record as a callback received it.
struct received_record {
    std::string level;
    std::array<unsigned long, 7> fields;
    unsigned long process_id;
    unsigned long thread_id;
    std::string text; // all `length` characters
};

// The records received by record_callback since the last take().
class received_records {
public:
    static void add(received_record record)
    {
        const std::lock_guard<std::mutex> lock(mutex());
        records().push_back(std::move(record));
    }
    static std::vector<received_record> take()
    {
        const std::lock_guard<std::mutex> lock(mutex());
        return std::move(records());
    }
    static std::vector<std::string> take_texts()
    {
        std::vector<std::string> texts;
        for (auto &record : take())
            texts.push_back(std::move(record.text));
        return texts;
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<received_record> &records()
    {
        static std::vector<received_record> instance;
        return instance;
    }
};

inline void record_callback(const char *level, const unsigned long *fields, unsigned long process_id,
                            unsigned long thread_id, const char *text, unsigned long length)
{
    received_record record{level, {}, process_id, thread_id, std::string(text, length)};
    std::copy(fields, fields + 7, record.fields.begin());
    received_records::add(std::move(record));
}

// No logger, and no record left over from an earlier one.
inline void without_logger()
{
    release_logger();
    received_records::take();
}

// A logger for the scope of one test, with a period long enough that only
// the test's own flushes send anything; its sinks are added by the test.
class scoped_logger {
public:
    explicit scoped_logger(log_level threshold, std::chrono::seconds period = std::chrono::hours(1))
    {
        without_logger();
        init_logger(threshold, period);
        // The flush service's start-up messages go to no sink.
        flush();
        received_records::take();
    }
    // What the release sends is left to no test.
    ~scoped_logger()
    {
        release_logger();
        received_records::take();
    }

    // Adds record_callback and drains what that queued ("will log to ...").
    void listen() const
    {
        add_log_callback(record_callback);
        flush();
        received_records::take();
    }
    scoped_logger(const scoped_logger &) = delete;
    scoped_logger &operator=(const scoped_logger &) = delete;
};

// Standard output sent to a temporary file until text() is called.
class captured_stdout {
public:
    captured_stdout()
    {
        std::fflush(stdout);
        char name[] = "/tmp/vlm_stdout_XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_, STDOUT_FILENO);
    }
    ~captured_stdout()
    {
        restore();
        ::close(file_);
    }
    captured_stdout(const captured_stdout &) = delete;
    captured_stdout &operator=(const captured_stdout &) = delete;

    // Everything written since construction; standard output is back.
    std::string text()
    {
        restore();
        std::string content;
        char buffer[4096];
        ssize_t got;
        for (off_t offset = 0; (got = ::pread(file_, buffer, sizeof buffer, offset)) > 0; offset += got)
            content.append(buffer, static_cast<std::size_t>(got));
        return content;
    }

private:
    void restore()
    {
        if (saved_ == -1)
            return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    int file_ = -1;
    int saved_ = -1;
};

// A callback sink for tests that read records as "level: text" lines, and the
// lines it has kept.
inline std::vector<std::string> &logged()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void record_line(const char *level, const unsigned long *, unsigned long, unsigned long, const char *text,
                        unsigned long length)
{
    logged().push_back(std::string(level) + ": " + std::string(text, length));
}

// The exit status of a child that could not make its own mount namespace.
constexpr int namespace_refused = 77;

// What a forked child wrote: `body` runs in the child with the write end of
// a pipe and ends it (_exit); the parent reads to the end, then waits.
struct child_output {
    pid_t pid = -1;
    int status = -1; // as waitpid gives it
    std::string text;
};

inline child_output output_of_child(const std::function<void(int out)> &body)
{
    child_output result;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return result;
    result.pid = ::fork();
    if (result.pid == 0) {
        ::close(pipe_ends[0]);
        body(pipe_ends[1]);
        ::_exit(1);
    }
    ::close(pipe_ends[1]);
    char buffer[4096];
    for (ssize_t got; result.pid > 0 && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        result.text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    if (result.pid > 0)
        ::waitpid(result.pid, &result.status, 0);
    return result;
}

// Keeps the logger busy from threads of its own until stopped: `emitters`
// threads emit "parent T N" (N from 0, at most records_per_emitter each) in
// bursts of one slab with a short pause after each, one thread flushes
// without pause, and with `add_sinks` one more adds callback sinks that
// ignore what they get, one every 10 ms up to most_sinks. The pauses keep
// the process small: every fork makes each page it writes afterwards a copy.
class logging_load {
public:
    static constexpr int records_per_emitter = 50000;
    static constexpr int most_sinks = 300;

    logging_load(int emitters, bool add_sinks)
    {
        for (int emitter = 0; emitter < emitters; ++emitter)
            threads_.emplace_back([this, emitter] {
                for (int record = 0; record < records_per_emitter && !stopped_; ++record) {
                    emit(log_level::info, boost::format("parent %d %d") % emitter % record);
                    if (record % 64 == 63)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        threads_.emplace_back([this] {
            while (!stopped_)
                flush();
        });
        if (add_sinks)
            threads_.emplace_back([this] {
                for (int sink = 0; sink < most_sinks && !stopped_; ++sink) {
                    add_log_callback(ignore_record);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
    }
    ~logging_load() { stop(); }
    logging_load(const logging_load &) = delete;
    logging_load &operator=(const logging_load &) = delete;

    void stop()
    {
        stopped_ = true;
        for (auto &thread : threads_)
            if (thread.joinable())
                thread.join();
    }

private:
    static void ignore_record(const char *, const unsigned long *, unsigned long, unsigned long, const char *,
                              unsigned long)
    {}

    std::atomic<bool> stopped_{false};
    std::vector<std::thread> threads_;
};

// Forks `per_forker` children from each of `forkers` threads at once. Child
// `index` (0 up to forkers * per_forker) runs `body(index)` and ends with its
// result; an alarm of 20 s ends one that hangs. Returns each child's wait
// status, by index.
inline std::vector<int> statuses_of_children(int forkers, int per_forker, const std::function<int(int)> &body)
{
    std::vector<int> statuses(static_cast<std::size_t>(forkers * per_forker), -1);
    std::vector<std::thread> threads;
    for (int forker = 0; forker < forkers; ++forker)
        threads.emplace_back([&, forker] {
            for (int child = 0; child < per_forker; ++child) {
                const int index = forker * per_forker + child;
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::alarm(20);
                    ::_exit(body(index));
                }
                if (pid > 0)
                    ::waitpid(pid, &statuses[static_cast<std::size_t>(index)], 0);
            }
        });
    for (auto &thread : threads)
        thread.join();
    return statuses;
}

// The indexes of the children whose status is not a normal exit with 0.
inline std::vector<int> failed_children(const std::vector<int> &statuses)
{
    std::vector<int> failed;
    for (std::size_t index = 0; index < statuses.size(); ++index)
        if (!WIFEXITED(statuses[index]) || WEXITSTATUS(statuses[index]) != 0)
            failed.push_back(static_cast<int>(index));
    return failed;
}

} // namespace vlm::log::test
