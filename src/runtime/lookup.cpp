#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "events/bus.hpp"
#include "runtime/runtime.hpp"
#include "runtime/store.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace runtime {

std::optional<Runtime> get(const std::vector<Runtime>& list, std::string_view id) {
  auto it = std::ranges::find_if(list, [&](const Runtime& r) { return r.id == id; });
  // Tools written for "py" keep working with whichever Python was detected.
  if (it == list.end() && id == "py") it = std::ranges::find_if(list, [](const Runtime& r) { return r.lang == "py"; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

std::optional<Runtime> get(Store& store, std::string_view id) {
  return store.with([&](const std::vector<Runtime>& list) { return get(list, id); });
}

std::string mode_for_lang(std::string_view lang) {
  for (std::string_view compiled : {"c", "cpp", "rs", "go", "cs", "kt", "java", "swift"})
    if (lang == compiled) return "compile";
  if (lang == "exe") return "exec";
  return "interpret";
}

std::vector<Runtime> refresh(Store& store) {
  auto detected = detect();
  // Merged with the list as it is now, so that a change made while detecting is not lost.
  auto merged = store.with([&](std::vector<Runtime>& list) {
    list = merge_detected(std::move(detected), list);
    return list;
  });
  store.save();
  return merged;
}

Result<Runtime> add_manual(Store& store, std::string_view id, std::string_view name, std::string_view path,
                           std::string_view lang) {
  Runtime r;
  r.id = util::trim(id);
  r.path = util::trim(path);
  if (r.id.empty() || r.path.empty()) return fail("解释器 id 与 path 不能为空");
  // A program added by hand need not answer "--version" (an "exe" rarely does): a failed check
  // leaves it usable, only without a version.
  auto found = probe(r.path, "--version");
  r.version = found && found->unusable.empty() ? found->version : "manual";
  r.lang = util::trim(lang);
  if (r.lang.empty()) r.lang = "js";
  r.mode = mode_for_lang(r.lang);
  r.name = util::trim(name);
  if (r.name.empty()) r.name = r.id;
  r.manual = true;
  store.with([&](std::vector<Runtime>& list) {
    std::erase_if(list, [&](const Runtime& x) { return x.id == r.id; });
    list.push_back(r);
  });
  store.save();
  return r;
}

Result<void> remove(Store& store, std::string_view id) {
  const size_t removed = store.with(
      [&](std::vector<Runtime>& list) { return std::erase_if(list, [&](const Runtime& x) { return x.id == id; }); });
  if (removed == 0) return fail("解释器 `{}` 不存在", id);
  store.save();
  return {};
}

Result<bool> set_enabled(Store& store, std::string_view id, bool enabled) {
  const bool found = store.with([&](std::vector<Runtime>& list) {
    auto it = std::ranges::find_if(list, [&](const Runtime& x) { return x.id == id; });
    if (it == list.end()) return false;
    it->enabled = enabled;
    return true;
  });
  if (!found) return fail("解释器 `{}` 不存在", id);
  store.save();
  return enabled;
}

bool refresh_at_start(Store& store, events::Bus& bus, std::stop_token stop, std::chrono::milliseconds delay) {
  if (delay > delay.zero() && !util::sleep_for(stop, delay)) return false;
  // Nobody waits for this detection: it runs at a lower CPU priority, which its probe threads
  // and the programs they start inherit, so that it does not slow the first prompt and turn.
  bool changed = false;
  auto detect_in_background = [&] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
    changed = store.refresh(stop);
  };
  try {
    std::jthread(detect_in_background).join();
  } catch (const std::system_error&) {
    changed = store.refresh(stop);  // no thread to spare: at the caller's priority
  }
  // An open Tools page reloads its list.
  if (changed) bus.emit("runtimes-updated", nlohmann::json());
  return changed;
}

}  // namespace runtime
