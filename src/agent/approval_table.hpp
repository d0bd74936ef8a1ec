#pragma once
// The tool calls of a process that wait for the user's decision (agent::request_approval puts
// them here; the window's or the worker's answer route takes them out and answers).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/channel.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace agent {

// A tool call waiting for the user's decision.
struct PendingApproval {
  std::string tool;
  util::json::Json params;
  std::chrono::steady_clock::time_point raised;
  std::shared_ptr<util::Channel<bool>> decision;  // one-shot: the first value sent decides
};

struct ApprovalTable {
  util::Guarded<std::map<std::string, PendingApproval>> pending;  // by id "ap-N"
  std::atomic<uint64_t> seq{1};                                   // the N of the next id
};

}  // namespace agent
