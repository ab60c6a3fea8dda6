/*
 * Tests how records reach sinks: the mapping from level to syslog priority, and the visitor that
 * hands a batch to a sink while skipping null entries. It also covers callback sinks that throw
 * and the syslog sink writing datagrams to /dev/log. The syslog test runs in a forked child whose
 * /dev is a private tmpfs, so the socket it binds at /dev/log stays out of the host's /dev.
 */
#include <vlm/log_sink.hpp>

#include "log_test_support.hpp"

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_level;
using vlm::log::log_packet;
using vlm::log::test::captured_stdout;
using vlm::log::test::make_record;
using vlm::log::test::namespace_refused;
using vlm::log::test::output_of_child;
using vlm::log::test::received_records;
using vlm::log::test::record_callback;
using vlm::log::test::sample_time;
using vlm::log::test::scoped_logger;

TEST(syslog_priority, follows_the_level_and_is_info_otherwise)
{
    struct priority_case {
        int level;
        int priority;
    };
    // Levels 0 and 1 both give LOG_DEBUG. Values above 5 or below 0 fall back to LOG_INFO, like
    // level 2.
    for (const auto &row : {priority_case{0, LOG_DEBUG}, priority_case{1, LOG_DEBUG}, priority_case{2, LOG_INFO},
                            priority_case{3, LOG_WARNING}, priority_case{4, LOG_ERR}, priority_case{5, LOG_ALERT},
                            priority_case{6, LOG_INFO}, priority_case{7, LOG_INFO}, priority_case{-1, LOG_INFO},
                            priority_case{1 << 30, LOG_INFO}})
        EXPECT_EQ(vlm::log::syslog_priority(static_cast<log_level>(row.level)), row.priority) << row.level;
}

TEST(send_to_sink, skips_null_entries_and_keeps_the_order)
{
    auto first = make_record(sample_time, 2, 4242, "first");
    auto second = make_record(sample_time, 3, 4242, "second");
    // Null slots at the front, in the middle and at the end are passed over, and the two records
    // keep their order.
    log_packet *const batch[] = {nullptr, &first, nullptr, nullptr, &second, nullptr};
    const vlm::log::send_to_sink<log_packet *const *> visitor(std::begin(batch), std::end(batch));

    vlm::log::log_sink callback = vlm::log::log_sink_callback{record_callback};
    // Empties the record store first, so only this visit's records are counted.
    received_records::take();
    boost::apply_visitor(visitor, callback);
    const auto records = received_records::take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "first");
    EXPECT_EQ(records[1].level, "warning");
    EXPECT_EQ(records[1].text, "second");
    EXPECT_EQ(records[1].fields, (std::array<unsigned long, 7>{2001, 9, 9, 1, 46, 40, 123}));
    EXPECT_EQ(records[1].process_id, 1234u);
    EXPECT_EQ(records[1].thread_id, 4242u);

    captured_stdout console;
    // The same visitor is applied to a console sink, so one batch serves either kind of sink in
    // the variant.
    vlm::log::log_sink console_sink = vlm::log::log_sink_console();
    boost::apply_visitor(visitor, console_sink);
    EXPECT_EQ(console.text(), "01:46:40.123   4242       info    first\n"
                              "01:46:40.123   4242      warning  second\n");
}

std::atomic<int> throwing_calls{0};

// Odd calls throw a std::runtime_error and even calls throw an int: the first call counts 1 and
// throws runtime_error, the second counts 2 and throws 42.
void throwing_callback(const char *, const unsigned long *, unsigned long, unsigned long, const char *, unsigned long)
{
    if (++throwing_calls % 2 == 0)
        throw 42;
    throw std::runtime_error("callback failed");
}

TEST(log_sink_callback, is_called_once_per_record_although_it_always_throws)
{
    const scoped_logger logger(log_level::info);
    vlm::log::add_log_callback(throwing_callback);
    vlm::log::add_log_callback(record_callback);
    // Sends whatever was already queued before the counter is reset, so the counts below cover
    // only the five records.
    vlm::log::flush();
    throwing_calls = 0;
    received_records::take();
    for (int record = 0; record < 5; ++record)
        vlm::log::emit(log_level::info, boost::format("record %d") % record);
    EXPECT_NO_THROW(vlm::log::flush());
    // Each record gets one call despite the throws, and the callback added after the throwing one
    // still gets all five records.
    EXPECT_EQ(throwing_calls, 5);
    EXPECT_EQ(received_records::take().size(), 5u);
}

// In a child with a private mount namespace whose /dev is an empty tmpfs, a
// datagram socket stands at /dev/log. The child logs one record per level to
// the syslog sink, then writes every datagram it received to `out`, each
// followed by a NUL.
[[noreturn]] void log_to_a_private_syslog(int out)
{
    // Making / private recursively keeps the tmpfs over /dev inside this namespace. A refusal
    // exits with namespace_refused so that the parent skips rather than fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
        ::_exit(namespace_refused);
    const int receiver = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (receiver == -1 || ::bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ::_exit(1);

    // A datagram socket holds few datagrams (net.unix.max_dgram_qlen), so
    // they are read while the sink writes, until the empty datagram sent once
    // the logger is released: a reader that ended before the sink's last
    // write (after a spell without one on a loaded machine) would leave the
    // sink blocked for good on the full socket. The time-out only bounds the
    // wait for a sink that stopped writing.
    const timeval patience{30, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string received;
    std::thread reader([receiver, &received] {
        char datagram[2048];
        // The empty datagram makes recv return 0 and ends the loop; a time-out or an error returns
        // -1 and ends it too.
        for (ssize_t got; (got = ::recv(receiver, datagram, sizeof datagram, 0)) > 0;)
            received.append(datagram, static_cast<std::size_t>(got)).push_back('\0');
    });

    vlm::log::init_logger(log_level::detailed, std::chrono::hours(1));
    vlm::log::add_log_sink_syslog();
    // The sink is added twice, yet the expected datagrams hold each record, and "will log to
    // syslog", only once.
    vlm::log::add_log_sink_syslog();
    // Level 6 is left out, and 7 checks a value past panic.
    for (int level : {0, 1, 2, 3, 4, 5, 7})
        vlm::log::emit(static_cast<log_level>(level), boost::format("level %d") % level);
    vlm::log::release_logger();
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // An empty datagram sent in full counts 0 bytes, which is what the check compares with.
    if (sender == -1 || ::sendto(sender, "", 0, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ::_exit(1);
    reader.join();
    if (::write(out, received.data(), received.size()) != static_cast<ssize_t>(received.size()))
        ::_exit(1);
    ::_exit(0);
}

TEST(log_sink_syslog, sends_each_record_with_its_priority_to_dev_log)
{
    const auto [child, status, received] = output_of_child(log_to_a_private_syslog);
    ASSERT_NE(child, -1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == namespace_refused)
        GTEST_SKIP() << "a private mount namespace with its own /dev/log needs root (unshare -m); refused here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // "<priority>time vlm[pid]: text", the priority with the LOG_USER facility.
    std::vector<std::string> found;
    // The tag carries the child's pid, since the child did the logging.
    const std::string identity = "vlm[" + std::to_string(child) + "]: ";
    for (std::size_t begin = 0, end; (end = received.find('\0', begin)) != std::string::npos; begin = end + 1) {
        const auto datagram = received.substr(begin, end - begin);
        const auto text_at = datagram.find(identity);
        ASSERT_NE(text_at, std::string::npos) << datagram;
        ASSERT_EQ(datagram.front(), '<') << datagram;
        const auto text = datagram.substr(text_at + identity.size());
        if (text.rfind("level ", 0) == 0 || text.rfind("will log", 0) == 0)
            found.push_back(datagram.substr(0, datagram.find('>') + 1) + text);
    }
    // The leading number is the LOG_USER facility, 8, plus the priority. Info 6 gives <14>, debug
    // 7 gives <15>, warning 4 gives <12>, err 3 gives <11> and alert 1 gives <9>.
    EXPECT_EQ(found, (std::vector<std::string>{"<14>will log to syslog", "<15>level 0", "<15>level 1", "<14>level 2",
                                               "<12>level 3", "<11>level 4", "<9>level 5", "<14>level 7"}));
}

} // namespace
