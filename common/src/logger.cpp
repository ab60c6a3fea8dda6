#include <vlm/logger.hpp>

#include <array>

namespace vlm::log {

async_logger *__logger = nullptr;

char const *level_name(log_level level)
{
    static constexpr std::array<char const *, 6> names_map{"detailed", "debug", "info", "warning", "error", "panic"};
    auto const index = static_cast<int>(level);
    if (index < 0 || index >= static_cast<int>(names_map.size()))
        return "unknown";
    return names_map[static_cast<std::size_t>(index)];
}

// Nothing can create a logger yet, so __logger is always null here and every
// record is dropped; the queueing and the flush to the sinks belong with the
// logger itself.
void emit(log_level, boost::format) {}

void flush() {}

void try_flush() {}

} // namespace vlm::log
