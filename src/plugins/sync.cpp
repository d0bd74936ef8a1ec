#include "plugins/sync.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <set>

#include "config/config.hpp"
#include "goal/goal.hpp"
#include "memory/store.hpp"
#include "plugins/plugin.hpp"
#include "plugins/table.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "trace/trace.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace plugins {

namespace {

bool marked(std::string_view source) { return source.starts_with(kMark); }

std::string mark(std::string_view id) { return std::string(kMark) + std::string(id); }

// Hands out the short ids that follow those of a list, one after another.
class ShortIds {
 public:
  template <class T>
  explicit ShortIds(const std::vector<T>& list) {
    for (const auto& r : list) ids_.push_back(r.id);
    const std::string first = goal::next_short_id(ids_);
    auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), next_);
    counting_ = ec == std::errc() && p == first.data() + first.size();
  }
  std::string take() {
    if (counting_ && next_ != UINT64_MAX) return std::to_string(next_++);
    // Past the end of the 64-bit range the store's own rule decides, one id at a time.
    ids_.push_back(goal::next_short_id(ids_));
    counting_ = false;
    return ids_.back();
  }

 private:
  std::vector<std::string> ids_;
  uint64_t next_ = 1;
  bool counting_ = false;
};

// The tool definitions of the enabled plug-ins, in scan and manifest order. Tools without code or
// runtime are left out silently; `taken` holds the ids and names in use and grows with each tool.
std::vector<registry::ToolDef> build_tools(const fs::path& dir, const std::vector<Plugin>& list,
                                           const std::vector<std::string>& disabled, std::set<std::string>& taken_ids,
                                           std::set<std::string>& taken_names, std::vector<std::string>& errors) {
  std::vector<registry::ToolDef> out;
  const std::string now = util::now_ts();
  size_t code_total = 0;
  for (const auto& p : list) {
    if (is_disabled(disabled, p.id)) continue;
    const fs::path folder = dir / p.id;
    for (const auto& t : p.tools) {
      std::string refused;
      auto code = resolve_code(folder, t.file, t.code, &refused);
      if (!refused.empty()) errors.push_back(fmt::format("{}: tool `{}`: {}", p.id, t.name, refused));
      if (!code) continue;
      if (code->size() > kMaxToolCodeTotal - code_total) {
        errors.push_back(fmt::format("{}: tool `{}` skipped: plug-in tools hold more than {} MiB of code in all", p.id,
                                     t.name, kMaxToolCodeTotal >> 20));
        continue;
      }
      const size_t code_size = code->size();
      registry::ToolKind kind;
      if (t.kind == "script") {
        kind = registry::kind::Script{std::move(*code)};
      } else {
        const std::string_view runtime = util::trim(t.runtime);
        if (runtime.empty()) continue;
        kind = registry::kind::Interpreter{std::string(runtime), std::move(*code)};
      }
      registry::ToolDef def{tool_id(p.id, t.name),
                            tool_name(p.id, t.name),
                            t.description.empty() ? fmt::format("Plugin `{}` tool `{}`", p.name, t.name) : t.description,
                            t.parameters.is_null() ? registry::empty_object_schema() : t.parameters,
                            std::move(kind),
                            mark(p.id),
                            now,
                            true};
      // Two functions of one name make providers refuse every request.
      if (taken_ids.contains(def.id) || taken_names.contains(def.name)) {
        errors.push_back(fmt::format("{}: tool `{}` skipped: id `{}` or name `{}` is taken", p.id, t.name, def.id,
                                     def.name));
        continue;
      }
      code_total += code_size;
      taken_ids.insert(def.id);
      taken_names.insert(def.name);
      out.push_back(std::move(def));
    }
  }
  return out;
}

}  // namespace

SyncReport sync(state::Ctx& ctx) { return sync(ctx, trace::process()); }

SyncReport sync(state::Ctx& ctx, const trace::Tracer& tracer) {
  std::lock_guard one_at_a_time(ctx.plugins.sync_mu);
  const fs::path dir = plugins_dir(ctx.data_dir);
  ScanResult found = scan(dir);
  SyncReport report;
  report.errors = std::move(found.errors);
  const auto disabled = ctx.config.with([](const config::Config& c) { return c.disabled_plugins; });

  {
    auto tools = ctx.tools.lock();
    // A tool that the user paused stays paused.
    std::set<std::string> paused;
    for (const auto& t : *tools)
      if (marked(t.created_by) && !t.enabled) paused.insert(t.id);
    std::erase_if(*tools, [](const registry::ToolDef& t) { return marked(t.created_by); });
    std::set<std::string> ids, names;
    for (const auto& t : *tools) {
      ids.insert(t.id);
      names.insert(t.name);
    }
    auto built = build_tools(dir, found.plugins, disabled, ids, names, report.errors);
    for (auto& t : built) {
      if (paused.contains(t.id)) t.enabled = false;
      tools->push_back(std::move(t));
    }
    report.tools = built.size();
  }
  ctx.tools.save();
  ctx.events.emit("tools-updated", util::json::Json::object());

  const std::string now = util::now_ts();
  {
    auto skills = ctx.skills.lock();
    std::erase_if(*skills, [](const memory::Skill& s) { return marked(s.source); });
    ShortIds ids(*skills);
    for (const auto& p : found.plugins) {
      if (is_disabled(disabled, p.id)) continue;
      for (const auto& s : p.skills) {
        skills->push_back(memory::Skill{ids.take(), now, s.name, s.summary, mark(p.id)});
        ++report.skills;
      }
    }
  }
  {
    auto memories = ctx.memories.lock();
    std::erase_if(*memories, [](const memory::Memory& m) { return marked(m.source); });
    ShortIds ids(*memories);
    for (const auto& p : found.plugins) {
      if (is_disabled(disabled, p.id)) continue;
      for (const auto& m : p.memories) {
        memories->push_back(memory::Memory{ids.take(), now, "raw", m, mark(p.id)});
        ++report.memories;
      }
    }
  }
  ctx.memory_store.persist();
  // Once all three files are written, so that the worker reads the new contributions together.
  ctx.notify_worker_reload();

  report.plugins = found.plugins.size();
  ctx.plugins.list.set(std::move(found.plugins));

  tracer.log("plugins", trace::Kind::Event,
             fmt::format("sync: {} plugin(s), {} plugin tool(s), {} memory(ies), {} skill(s), {} err(s)",
                         report.plugins, report.tools, report.memories, report.skills, report.errors.size()));
  if (!report.errors.empty())
    tracer.log("plugins", trace::Kind::Event, fmt::format("scan errors: {}", fmt::join(report.errors, "; ")));
  return report;
}

std::string prompt_fragment(state::Ctx& ctx) {
  const auto list = ctx.plugins.list.get();
  if (list.empty()) return {};
  const auto disabled = ctx.config.with([](const config::Config& c) { return c.disabled_plugins; });
  return prompt_fragment(list, disabled);
}

util::json::Json list(state::Ctx& ctx) {
  const auto plugins = ctx.plugins.list.get();
  const auto disabled = ctx.config.with([](const config::Config& c) { return c.disabled_plugins; });
  util::json::Json entries = util::json::Json::array();
  for (const auto& p : plugins) entries.push_back(listing(p, disabled));
  return util::json::Json{{"dir", util::lossy_utf8(plugins_dir(ctx.data_dir).string())}, {"plugins", std::move(entries)}};
}

}  // namespace plugins
