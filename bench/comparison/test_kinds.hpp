// The five kinds of benchmark test. Each is a loop of store operations on
// generated keys and values of one size: it decides which operations of an
// iteration are timed, how many bytes an iteration counts, which keys it uses
// and what it checks. A suite is a list of tests, each holding one kind.
//
// Running a kind (operator()) records one sample per iteration into the
// sampler and advances the progress display, if any, once per iteration.
// Every failure is thrown: the client's errors and "content does not match"
// when a value read back differs from the value written.
#pragma once

#include "comparison/client.hpp"
#include "comparison/sampler.hpp"

#include <boost/timer/progress_display.hpp>
#include <boost/variant/variant.hpp>

#include <cstdint>
#include <string>

namespace bench {

using progress_display = boost::timer::progress_display;

// Puts one entry, then times `count` gets of it; removes it at the end.
struct single_put_multiple_get {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::string describe() const;
    void operator()(client *store, progress_display *display, sampler &result) const;
};

// Times `count` puts of distinct entries, then removes them untimed.
struct multiple_put {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::string describe() const;
    void operator()(client *store, progress_display *display, sampler &result) const;
};

// Times `count` puts of distinct entries and leaves them in the store.
struct multiple_put_remain {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::string describe() const;
    void operator()(client *store, progress_display *display, sampler &result) const;
};

// Times `count` rounds of put, get and remove of a new entry.
struct multiple_put_get_delete {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::string describe() const;
    void operator()(client *store, progress_display *display, sampler &result) const;
};

// Times `count` rounds of put, get, update, get and remove of a new entry.
struct multiple_put_get_update_delete {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::string describe() const;
    void operator()(client *store, progress_display *display, sampler &result) const;
};

using test = boost::variant<single_put_multiple_get, multiple_put, multiple_put_remain, multiple_put_get_delete,
                            multiple_put_get_update_delete>;

} // namespace bench
