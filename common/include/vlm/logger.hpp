// The front end of the process-wide logger: the levels, and the two calls
// through which every part of the library reports something.
//
// A record is kept only while a logger exists (vlm::log::__logger is not
// null). Neither program creates one, so emit and flush return at once.
#pragma once

#include <boost/format.hpp>

namespace vlm::log {

enum class log_level : int { detailed = 0, debug = 1, info = 2, warning = 3, error = 4, panic = 5 };

// "detailed", "debug", "info", "warning", "error" or "panic"; "unknown" for
// any other value.
char const *level_name(log_level level);

class async_logger;

// The one logger of the process; null while there is none.
extern async_logger *__logger;

// Hands one message, its arguments already fed with %, to the logger. Never
// blocks, never throws, reports nothing to the caller; a message with too
// few arguments keeps its text with the missing items empty. Does nothing
// without a logger. Example:
//   vlm::log::emit(vlm::log::log_level::info, boost::format("%s service started") % name);
void emit(log_level level, boost::format message);

// Sends every queued record to the sinks. Does nothing without a logger.
void flush();

// As flush, but returns at once when another thread is flushing: for code
// that must not wait, such as the signal thread serving a fault that may
// have struck inside a flush.
void try_flush();

} // namespace vlm::log
