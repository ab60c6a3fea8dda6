// Process set-up that both programs run first thing in main.
#pragma once

namespace vlm {

// Hook for assertion handling; nothing needs configuring on this platform.
void configure_assert();

// Installs the process's terminate handler (logs "terminate handler called"
// at panic level, flushes the logger, then aborts) and its unexpected-exception
// handler (logs "unexpected exception thrown", flushes, throws
// std::bad_exception). Replaces any handlers set before; safe to call again.
void configure_system_handlers();

} // namespace vlm
