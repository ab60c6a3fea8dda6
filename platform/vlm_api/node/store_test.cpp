/*
 * Checks the store through its public calls against a fixed clock. An expiry at or before now
 * hides an entry from every operation, totals add alias and content sizes, and comparisons and
 * prefix order treat contents and aliases as raw bytes. remove_expired must drop exactly the due
 * entries, however their expiry was set. The sweep tests count as of an earlier second, because
 * count drops expired entries itself, so only the sweep can explain a missing entry.
 */
#include "store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vlm::node {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A fixed second, so that now - 1, now and now + 1 land on either side of the expiry boundary.
constexpr std::uint64_t now = 1'000'000;

TEST(node_store, expiry_is_absent_from_its_second_on)
{
    store entries(4);
    // A put whose expiry has already passed still answers success, but the entry is absent from
    // the start.
    ASSERT_EQ(entries.put("past", "x", now - 1, now), status::success);
    ASSERT_EQ(entries.put("now", "x", now, now), status::success);
    ASSERT_EQ(entries.put("next", "x", now + 1, now), status::success);
    ASSERT_EQ(entries.put("never", "x", 0, now), status::success);
    content value;
    EXPECT_EQ(entries.get("past", now, value), status::not_found);
    EXPECT_EQ(entries.get("now", now, value), status::not_found);
    EXPECT_EQ(entries.get("next", now, value), status::success);
    EXPECT_EQ(entries.get("next", now + 1, value), status::not_found);
    // ~0ULL is the largest second there is, and an expiry of 0 still holds at it.
    EXPECT_EQ(entries.get("never", ~0ULL, value), status::success);
    // An expired alias can be put again.
    EXPECT_EQ(entries.put("past", "y", 0, now), status::success);
}

TEST(node_store, expired_entries_are_absent_for_every_operation)
{
    store entries(4);
    content previous = "stale";
    std::uint64_t expiry = 0;
    // Recreates "a" as live at now - 1 with expiry now. Each operation below, run at now, then
    // meets an expired entry rather than an absent one. That operation drops the entry, which is
    // why expire runs again before each one.
    const auto expire = [&] { ASSERT_EQ(entries.update("a", "old", now, now - 1), status::success); };
    expire();
    EXPECT_EQ(entries.remove("a", now), status::not_found);
    expire();
    EXPECT_EQ(entries.remove_if("a", "old", now), status::not_found);
    expire();
    EXPECT_EQ(entries.compare_and_swap("a", "new", "old", 0, now, previous), status::not_found);
    expire();
    EXPECT_EQ(entries.set_expiry("a", 0, now), status::not_found);
    expire();
    EXPECT_EQ(entries.get_expiry("a", now, expiry), status::not_found);
    expire();
    EXPECT_TRUE(entries.prefix_get("", now).empty());
    expire();
    // get_update on an expired entry stores the new content and hands back an empty previous,
    // overwriting "stale".
    EXPECT_EQ(entries.get_update("a", "new", 0, now, previous), status::success);
    EXPECT_EQ(previous, "");
}

TEST(node_store, set_expiry_in_the_past_removes_and_zero_keeps_forever)
{
    store entries(4);
    ASSERT_EQ(entries.put("a", "x", now + 10, now), status::success);
    std::uint64_t expiry = 0;
    ASSERT_EQ(entries.set_expiry("a", 0, now), status::success);
    ASSERT_EQ(entries.get_expiry("a", now, expiry), status::success);
    EXPECT_EQ(expiry, 0u);
    // now - 5 is before now, so set_expiry removes the entry. The count of 0 confirms it.
    ASSERT_EQ(entries.set_expiry("a", now - 5, now), status::success);
    EXPECT_EQ(entries.get_expiry("a", now, expiry), status::not_found);
    EXPECT_EQ(entries.count(now).entries, 0u);
}

TEST(node_store, content_changes_keep_the_byte_count)
{
    store entries(4);
    content previous;
    // Each trailing note gives alias bytes plus content bytes after that call. Only the last
    // content of "ab" counts: 2 + 1 = 3.
    ASSERT_EQ(entries.put("ab", "1234", 0, now), status::success);                    // 2 + 4
    ASSERT_EQ(entries.update("ab", "12", 0, now), status::success);                   // 2 + 2
    ASSERT_EQ(entries.get_update("ab", "123456", 0, now, previous), status::success); // 2 + 6
    EXPECT_EQ(previous, "12");
    ASSERT_EQ(entries.compare_and_swap("ab", "1", "123456", 0, now, previous), status::success); // 2 + 1
    EXPECT_EQ(previous, "123456");
    // The sv literal keeps both zero bytes, so "c" adds 1 + 2 = 3, for 6 in all.
    ASSERT_EQ(entries.put("c", "\0\0"sv, 0, now), status::success); // 1 + 2
    EXPECT_EQ(entries.count(now).bytes, 6u);
    EXPECT_EQ(entries.count(now).entries, 2u);
    ASSERT_EQ(entries.remove("ab", now), status::success);
    EXPECT_EQ(entries.count(now).bytes, 3u);
    entries.remove_all();
    EXPECT_EQ(entries.count(now).bytes, 0u);
    EXPECT_EQ(entries.count(now).entries, 0u);
}

TEST(node_store, comparisons_are_exact_over_binary_contents)
{
    store entries(4);
    content previous = "untouched";
    // A three-byte content with a zero byte in the middle.
    ASSERT_EQ(entries.put("a", "x\0y"sv, 0, now), status::success);
    // "x" is only a prefix of the content, so it is no match.
    EXPECT_EQ(entries.compare_and_swap("a", "new", "x", 0, now, previous), status::no_match);
    // Four bytes, one more zero than the content, so this is also no match. previous is left as it
    // was on no_match.
    EXPECT_EQ(entries.compare_and_swap("a", "new", "x\0y\0"s, 0, now, previous), status::no_match);
    EXPECT_EQ(previous, "untouched");
    EXPECT_EQ(entries.remove_if("a", "x\0z"s, now), status::no_match);
    EXPECT_EQ(entries.remove_if("a", "x\0y"s, now), status::success);
    // The first remove_if took the entry, so the alias is now absent.
    EXPECT_EQ(entries.remove_if("a", "x\0y"s, now), status::not_found);
}

TEST(node_store, prefix_get_sorts_as_unsigned_bytes_across_shards)
{
    store entries(16);
    // 16 shards spread these aliases apart, so the sorted result must merge across shards.
    for (const char *alias : {"k\xff", "k\x80", "kz", "k", "ka", "j", "l", "k\x01"})
        ASSERT_EQ(entries.put(alias, "", 0, now), status::success);
    ASSERT_EQ(entries.put("kgone", "", now, now - 1), status::success);
    // Bytes order as unsigned: 0x80 and 0xff come after 'z', and "k" precedes "k\x01" because it
    // is shorter.
    const std::vector<std::string> expected{"k", "k\x01", "ka", "kz", "k\x80", "k\xff"};
    EXPECT_EQ(entries.prefix_get("k", now), expected);
    // 8 live aliases. "kgone" expired at now and is left out.
    EXPECT_EQ(entries.prefix_get("", now).size(), 8u);
    EXPECT_TRUE(entries.prefix_get("m", now).empty());
}

TEST(node_store, remove_expired_drops_only_expired_entries)
{
    store entries(4);
    // Put at now - 1: "a" expires at now, "b" one second later, and "c" never.
    ASSERT_EQ(entries.put("a", "1", now, now - 1), status::success);
    ASSERT_EQ(entries.put("b", "1", now + 1, now - 1), status::success);
    ASSERT_EQ(entries.put("c", "1", 0, now - 1), status::success);
    entries.remove_expired(now);
    // Counted as of a second earlier, when "a" was still live: only the sweep can have dropped it.
    EXPECT_EQ(entries.count(now - 1).entries, 2u);
    EXPECT_EQ(entries.count(now - 1).bytes, 4u);
}

// Every way of giving an entry an expiry, or taking it away, each in a store
// of one shard: the sweep must drop exactly the entries that expired.
TEST(node_store, the_sweep_drops_entries_however_their_expiry_was_set)
{
    const std::uint64_t before = now - 1;
    content previous;
    // name labels the case, prepare builds the store at before, and left is the entry count
    // expected after a sweep at now.
    const struct {
        const char *name;
        std::function<void(store &)> prepare;
        std::uint64_t left;
    } cases[] = {
        {"put", [&](store &s) { s.put("a", "x", now, before); }, 0},
        {"update", [&](store &s) { s.update("a", "x", now, before); }, 0},
        {"update of a lasting entry",
         [&](store &s) {
             s.put("a", "x", 0, before);
             s.update("a", "y", now, before);
         },
         0},
        {"get_update", [&](store &s) { s.get_update("a", "x", now, before, previous); }, 0},
        {"compare_and_swap",
         [&](store &s) {
             s.put("a", "x", 0, before);
             s.compare_and_swap("a", "y", "x", now, before, previous);
         },
         0},
        {"expires_at",
         [&](store &s) {
             s.put("a", "x", 0, before);
             s.set_expiry("a", now, before);
         },
         0},
        {"expiry taken away",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.set_expiry("a", 0, before);
         },
         1},
        {"replaced by a lasting entry",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.update("a", "y", 0, before);
         },
         1},
        {"expiring entry removed, then one put",
         [&](store &s) {
             s.put("a", "x", now, before);
             // Only "b" is due afterwards. Removing "a" must leave nothing of it for the sweep to
             // meet.
             s.remove("a", before);
             s.put("b", "x", now, before);
         },
         0},
        {"after remove_all",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.remove_all();
             s.put("b", "x", now, before);
         },
         0},
        {"expiry moved later",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.set_expiry("a", now + 5, before);
         },
         1},
        {"expiry moved earlier",
         [&](store &s) {
             s.put("a", "x", now + 5, before);
             s.set_expiry("a", now, before);
         },
         0},
        {"expiry moved twice",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.update("a", "y", now + 5, before);
             s.compare_and_swap("a", "z", "y", now, before, previous);
         },
         0},
        {"expired entry put again to last",
         [&](store &s) {
             s.put("a", "x", now, before);
             // The put at now meets the expired "a", drops it and stores a lasting one, which the
             // sweep must keep.
             s.put("a", "y", 0, now);
         },
         1},
        {"expired entry put again to expire later",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.put("a", "y", now + 1, now);
         },
         1},
        {"removed expiring entry, then the alias put to last",
         [&](store &s) {
             s.put("a", "x", now, before);
             s.remove("a", before);
             s.put("a", "y", 0, before);
         },
         1},
        {"removed by remove_if, then put to expire",
         [&](store &s) {
             s.put("a", "x", now + 5, before);
             s.remove_if("a", "x", before);
             s.put("a", "y", now, before);
         },
         0},
    };
    for (const auto &c : cases) {
        // A fresh store of one shard for each case, so all expiries share one index and no case
        // sees another's entries.
        store entries(1);
        c.prepare(entries);
        entries.remove_expired(now);
        // Counted as of before, when nothing had expired: only the sweep can have dropped an entry.
        EXPECT_EQ(entries.count(before).entries, c.left) << c.name;
    }
}

TEST(node_store, the_sweep_drops_the_due_entries_among_many)
{
    store entries(8);
    const auto alias = [](std::uint64_t i) { return "k" + std::to_string(i); };
    // A third of the entries never expire. The rest expire at now + i % 10, for example i = 7 at
    // now + 7 and i = 10 at now itself.
    const auto expiry = [](std::uint64_t i) { return i % 3 == 0 ? 0 : now + i % 10; };
    for (std::uint64_t i = 0; i < 1000; ++i)
        ASSERT_EQ(entries.put(alias(i), "x", expiry(i), now - 1), status::success);
    // The sweep drops every entry due by now + 4, for example i = 1 and i = 10, and keeps i = 7
    // and every i divisible by 3.
    entries.remove_expired(now + 4);
    store::totals left;
    for (std::uint64_t i = 0; i < 1000; ++i)
        if (expiry(i) == 0 || expiry(i) > now + 4) {
            ++left.entries;
            // Each alias plus the one-byte content, for example "k7" + "x" = 3.
            left.bytes += alias(i).size() + 1;
        }
    // Counted as of before the first expiry: only the sweep can have dropped entries.
    EXPECT_EQ(entries.count(now - 1).entries, left.entries);
    EXPECT_EQ(entries.count(now - 1).bytes, left.bytes);
}

TEST(node_store, totals_leave_out_expired_entries_before_any_sweep)
{
    store entries(4);
    ASSERT_EQ(entries.put("gone", "1234", now, now - 1), status::success);
    // update accepts an expiry already past (now - 5 at now). The entry is stored yet absent.
    ASSERT_EQ(entries.update("late", "1234", now - 5, now), status::success);
    ASSERT_EQ(entries.put("kept", "1", 0, now - 1), status::success);
    const store::totals live = entries.count(now);
    EXPECT_EQ(live.entries, 1u);
    // Only "kept" + "1" remains: 4 + 1 = 5 bytes.
    EXPECT_EQ(live.bytes, 5u);
}

} // namespace
} // namespace vlm::node
