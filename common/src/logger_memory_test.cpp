// The logger once memory runs out: a real address-space limit in a child
// process, lifted again, after which the logger must go on working.
#include <vlm/logger.hpp>

#include "log_test_support.hpp"

#include <vlm/os_tools.hpp>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer ends the process when its operator new finds no memory,
// even where malloc may return null; the C++ rule is to throw bad_alloc,
// which is what the logger and its memory pool are written against. So this
// program supplies the standard operator new over malloc, and lets malloc
// return null.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

void *operator new(std::size_t size)
{
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
#endif

namespace {

using vlm::log::log_level;
using vlm::log::test::received_records;

// What failed, on standard error, and the child's exit status.
int failed(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// The numbers of texts "<prefix> <n>", in order; -1 for any other text.
std::vector<long> numbers_of(const std::vector<std::string> &texts, const std::string &prefix)
{
    std::vector<long> numbers;
    for (const auto &text : texts) {
        long number = -1;
        if (text.compare(0, prefix.size() + 1, prefix + " ") == 0)
            number = std::strtol(text.c_str() + prefix.size() + 1, nullptr, 10);
        numbers.push_back(number);
    }
    return numbers;
}

bool strictly_rising(const std::vector<long> &numbers)
{
    for (std::size_t index = 0; index < numbers.size(); ++index)
        if (numbers[index] < 0 || (index > 0 && numbers[index] <= numbers[index - 1]))
            return false;
    return true;
}

// The whole run in the child: records emitted while the address space is
// full, then, with the limit lifted, a flush and 1000 more records.
int run_out_of_memory()
{
    constexpr long limited_records = 1000000;
    constexpr long later_records = 1000;
    vlm::log::init_logger(log_level::info, std::chrono::seconds(1000));
    vlm::log::add_log_callback(vlm::log::test::record_callback);
    vlm::log::flush();
    received_records::take();

    std::uint64_t pages = 0;
    if (vlm::getprocvmsize(pages))
        return failed("the process size cannot be read");
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit lowered{mapped + (rlim_t{64} << 20), saved.rlim_max};
    if (::setrlimit(RLIMIT_AS, &lowered) != 0)
        return failed("the address-space limit cannot be lowered");
    // One message, parsed once and fed anew for each record: parsing a
    // format costs more than emit, most of all under the sanitizers.
    boost::format message("limited %d");
    long unbuilt = 0;
    for (long record = 0; record < limited_records; ++record) {
        try {
            message.clear();
            vlm::log::emit(log_level::info, message % record);
        } catch (const std::bad_alloc &) {
            // The caller's message itself could not be fed.
            ++unbuilt;
        }
    }
    if (::setrlimit(RLIMIT_AS, &saved) != 0)
        return failed("the address-space limit cannot be lifted");

    vlm::log::flush();
    const auto limited = numbers_of(received_records::take_texts(), "limited");
    if (limited.empty())
        return failed("no record queued under the limit was delivered");
    if (static_cast<long>(limited.size()) + unbuilt >= limited_records)
        return failed("memory never ran out: " + std::to_string(limited.size()) + " records delivered");
    if (!strictly_rising(limited))
        return failed("the records queued under the limit came out of order or changed");

    for (long record = 0; record < later_records; ++record)
        vlm::log::emit(log_level::info, boost::format("later %d") % record);
    vlm::log::flush();
    const auto later = numbers_of(received_records::take_texts(), "later");
    if (static_cast<long>(later.size()) != later_records || !strictly_rising(later))
        return failed(std::to_string(later.size()) + " of the " + std::to_string(later_records) +
                      " later records delivered");
    vlm::log::release_logger();
    std::fprintf(stderr, "%zu of %ld records delivered under the limit\n", limited.size(), limited_records);
    return 0;
}

// Every record that emit could not keep is lost alone: the queue stays
// usable, and neither the flush nor the release crashes.
TEST(emit, out_of_memory_loses_only_the_records_it_could_not_keep)
{
    EXPECT_EXIT(std::_Exit(run_out_of_memory()), testing::ExitedWithCode(0), "records delivered under the limit");
}

} // namespace
