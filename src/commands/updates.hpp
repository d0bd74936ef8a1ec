#pragma once
// The window's update commands and the start-up update task: they sequence the release check,
// the download and the install (update/) and tell the front end through "update-state". Main
// process only; any thread (each blocks for as long as its requests take).
#include <chrono>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "commands/version.hpp"
#include "update/update.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// The running version against the newest release; `downloaded` when the staged record names
// that very release as downloaded (false without a context). Error: the release check's text.
Result<UpdateInfo> check_updates(state::Ctx* ctx, const update::Settings& settings);
// Downloads and stages the newest release; on success emits "update-state" with the answer.
Result<nlohmann::json> update_download(state::Ctx& ctx, const update::Settings& settings);

}  // namespace commands

namespace update {

// The desktop's one update pass: after `delay`, when a release newer than this build exists,
// emits "update-state" with the staged record when that release is staged already, else
// downloads it and emits the download's answer. Failures end it silently.
void auto_update_task(state::Ctx& ctx, const Settings& settings, std::stop_token stop,
                      std::chrono::milliseconds delay = std::chrono::seconds(6));

}  // namespace update
