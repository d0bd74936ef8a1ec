#pragma once
// The one call by which every subsystem appends to the audit log, and the log's other changes,
// on the context's audit store (log.hpp). Any thread.
#include <string_view>

#include "audit/log.hpp"

namespace state {
class Ctx;
}  // namespace state

namespace audit {

// Appends one record and writes the log. Never fails for the caller.
void record(state::Ctx& ctx, std::string_view actor, std::string_view action, std::string_view target,
            util::json::Json detail, bool ok);
// Writes the log, merged with what other processes wrote.
void persist(state::Ctx& ctx);
// Removes every record.
void clear(state::Ctx& ctx);
// Removes the records with `id`; false (and nothing written) when none has it.
bool remove(state::Ctx& ctx, std::string_view id);

}  // namespace audit
