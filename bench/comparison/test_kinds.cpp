/*
 * Runs each benchmark test kind against a store and describes it in words. Every iteration goes
 * through timed, which brackets only the store calls between two clock reads. Key generation,
 * content checks and progress ticks stay outside the timed span, and a mismatch or a store error
 * ends the run by throwing.
 */
#include "comparison/test_kinds.hpp"

#include "comparison/humanize_number.hpp"
#include "utilities/keys_and_values.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// Sizes are shown in powers of 1024 with the unit B.
std::string size_text(std::uint64_t size) { return humanize_number(size, "B", 1024.0); }

// Times the store calls of one iteration, and nothing else: two clock reads.
template <typename Operations>
void timed(sampler &result, std::uint64_t bytes, Operations &&operations)
{
    // The clock is read after the key and value already exist, so only the store calls fall inside
    // the sample.
    result.start = sampler::clock::now();
    operations();
    result.end_sample(bytes);
}

void check(const std::string &read, const std::string &written)
{
    // Sizes are compared before contents, so a short read fails without a full comparison.
    if (read.size() != written.size() || read.compare(written) != 0)
        throw std::runtime_error("content does not match");
}

void tick(progress_display *display)
{
    // A null display is allowed, and then no progress is shown.
    if (display != nullptr)
        ++*display;
}

std::string put_get_delete_description(std::uint64_t size, std::uint64_t count)
{
    // Both put, get and delete kinds share this text, so for equal size and count their
    // descriptions match.
    return "putting " + size_text(size) + " once, get it, delete it and do the whole operation " +
           std::to_string(count) + " times";
}

} // namespace

std::string single_put_multiple_get::describe() const
{
    return "putting " + size_text(size) + " once and getting it " + std::to_string(count) + " times";
}

void single_put_multiple_get::operator()(client *store, progress_display *display, sampler &result) const
{
    // The single entry is put untimed, before any sample is taken.
    const std::string key = generate_unique_alias(size + count);
    const std::string value = generate_input(size);
    store->put(key, value);
    // The buffer is sized to the value beforehand, so its allocation stays out of the timed gets.
    std::string buffer(size, '\0');
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each timed get counts size bytes. The content check follows outside the span.
        timed(result, size, [&] { store->get(key, buffer, size); });
        check(buffer, value);
        tick(display);
    }
    store->remove(key);
}

std::string multiple_put::describe() const
{
    return "putting " + std::to_string(count) + " entries of " + size_text(size);
}

void multiple_put::operator()(client *store, progress_display *display, sampler &result) const
{
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::uint64_t n = 0; n < count; ++n)
        keys.push_back(generate_unique_alias(size + count + n));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const std::string value = generate_input(size);
    for (const auto &key : keys) {
        timed(result, size, [&] { store->put(key, value); });
        tick(display);
    }
    // Removal runs after every put and is never timed.
    for (const auto &key : keys)
        store->remove(key);
}

std::string multiple_put_remain::describe() const
{
    return "putting " + std::to_string(count) + " entries of " + size_text(size) + " and do not remove them";
}

void multiple_put_remain::operator()(client *store, progress_display *display, sampler &result) const
{
    const std::string value = generate_input(size);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Keys depend on the index alone, not on the size.
        const std::string key = generate_unique_alias(i);
        timed(result, size, [&] { store->put(key, value); });
        tick(display);
    }
}

std::string multiple_put_get_delete::describe() const { return put_get_delete_description(size, count); }

void multiple_put_get_delete::operator()(client *store, progress_display *display, sampler &result) const
{
    const std::string value = generate_input(size);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string key = generate_unique_alias(count + size + i);
        std::string read;
        // The put and the get each move size bytes, so an iteration counts twice the size. The
        // remove adds none.
        timed(result, 2 * size, [&] {
            store->put(key, value);
            store->get(key, read, size);
            store->remove(key);
        });
        check(read, value);
        tick(display);
    }
}

std::string multiple_put_get_update_delete::describe() const { return put_get_delete_description(size, count); }

void multiple_put_get_update_delete::operator()(client *store, progress_display *display, sampler &result) const
{
    const std::string first = generate_input(size);
    const std::string second = generate_input(size);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string key = generate_unique_alias(count + size + i);
        std::string first_read;
        std::string second_read;
        // Two writes (put and update) and two reads give four times the size per iteration.
        timed(result, 4 * size, [&] {
            store->put(key, first);
            store->get(key, first_read, size);
            store->update(key, second);
            store->get(key, second_read, size);
            store->remove(key);
        });
        check(first_read, first);
        // Both reads are checked only after the span ends, so comparison never adds to the sample.
        check(second_read, second);
        tick(display);
    }
}

} // namespace bench
