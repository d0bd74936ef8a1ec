#pragma once
// The tool calls of a process that wait for the user's decision (agent::request_approval puts
// them here; agent::answer_approval, behind the window's and the worker's answer routes, takes
// them out and answers).
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "util/channel.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace agent {

// One decision: whether the call may run, and who decided (an audit actor such as "local-app").
struct ApprovalAnswer {
  bool allow = false;
  std::string by;
};

// A tool call waiting for the user's decision.
struct PendingApproval {
  std::string tool;
  util::json::Json params;
  std::chrono::steady_clock::time_point raised;
  std::shared_ptr<util::Channel<ApprovalAnswer>> decision;  // one-shot: the first value sent decides
};

struct ApprovalTable {
  util::Guarded<std::map<std::string, PendingApproval>> pending;  // by id "ap-" + random hex
};

}  // namespace agent
