#include "tui/render.hpp"

#include <cstdlib>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "goal/records.hpp"
#include "registry/tool_store.hpp"
#include "sandbox/sandbox.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "tui/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tui::full {

namespace {

std::string first8(std::string_view id) { return std::string(util::cut_chars(id, 8)); }

Style kind_style(MsgKind k) {
  switch (k) {
    case MsgKind::Info: return {kWhite, kDefault, false};
    case MsgKind::User: return {kCyan, kDefault, false};
    case MsgKind::Ai: return {kGreen, kDefault, false};
    case MsgKind::Tool: return {kYellow, kDefault, false};
    case MsgKind::Error: return {kRed, kDefault, true};
    case MsgKind::Separator: return {kDarkGrey, kDefault, false};
  }
  return {};
}

std::string_view kind_prefix(MsgKind k) {
  switch (k) {
    case MsgKind::User: return "你 ";
    case MsgKind::Ai: return "AI ";
    case MsgKind::Tool: return "tool ";
    case MsgKind::Error: return "ERR ";
    default: return "";
  }
}

// The screen rows of one message, wrapped to `width`. A line break inside the text starts a
// new row without the time and prefix again.
void message_rows(const std::pair<MsgKind, std::string>& m, size_t width, const std::string& hhmm,
                  std::vector<std::string>& rows) {
  std::string logical = m.first == MsgKind::Separator
                            ? printable(m.second, true) + "\u2500\u2500\u2500 回合 \u2500\u2500\u2500"
                            : hhmm + " " + std::string(kind_prefix(m.first)) + printable(m.second, true);
  size_t start = 0;
  while (true) {
    size_t nl = logical.find('\n', start);
    std::string_view part = std::string_view(logical).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    for (auto& r : wrap(part, width)) rows.push_back(std::move(r));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string now_hhmm() { return util::now_local("%H:%M"); }

std::string folder_name(const std::filesystem::path& root) {
  std::string text = root.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return std::filesystem::path(text).filename().string();
}

StatusInfo gather_status(state::Ctx& ctx, const App& app) {
  StatusInfo s;
  {
    auto store = ctx.sessions.lock();
    if (auto* sess = store->get_mut(store->active)) {
      s.title = sess->title;
      s.short_id = first8(sess->id);
      s.message_count = sess->messages.size();
    } else {
      s.title = "未命名";
      s.short_id = "--------";
    }
  }
  if (std::getenv("QAV_TUI")) {
    s.approval = "tui-自动";
  } else {
    s.approval = ctx.config.with([](const config::Config& c) { return c.tool_approval; });
  }
  auto root = sandbox::effective_root(ctx);
  // "/home/me/work/" names "work" as well: trailing separators are not a component.
  std::string name = root ? folder_name(*root) : std::string();
  s.folder = name.empty() ? "-" : util::lossy_utf8(name);
  auto provider = ctx.ai_config.with([](const ai::AiConfig& c) { return c.active_provider(); });
  s.model = provider ? provider->model : "未配置";
  s.busy = app.busy;
  return s;
}

PanelContent gather_panel(state::Ctx& ctx, SidePanel panel) {
  PanelContent p;
  switch (panel) {
    case SidePanel::Hidden: break;
    case SidePanel::Sessions: {
      p.title = "会话 (F2 切换)";
      auto store = ctx.sessions.lock();
      for (auto it = store->sessions.rbegin(); it != store->sessions.rend(); ++it)
        p.entries.push_back(fmt::format("{} {} [{}] {}", it->id == store->active ? "●" : " ", first8(it->id),
                                        it->messages.size(), it->title));
      break;
    }
    case SidePanel::Tools: {
      p.title = "工具 (F3 切换)";
      auto tools = ctx.tools.lock();
      for (const auto& t : *tools) p.entries.push_back(fmt::format("{} {} {}", t.enabled ? "✓" : "✗", t.name, t.description));
      break;
    }
    case SidePanel::Goals: {
      p.title = "目标/待办 (F4 切换)";
      auto goals = ctx.goals.lock();
      auto todos = ctx.todos.lock();
      for (auto it = goals->rbegin(); it != goals->rend(); ++it)
        p.entries.push_back(fmt::format("G [{}] {} · {}", it->status, first8(it->id), it->title));
      for (auto it = todos->rbegin(); it != todos->rend(); ++it) {
        std::string g = it->goal_id ? fmt::format("  ({}) ", first8(*it->goal_id)) : std::string();
        p.entries.push_back(fmt::format("T [{}]{}{}", it->status, g, it->content));
      }
      break;
    }
  }
  return p;
}

void draw_status_bar(Buffer& buf, Rect area, const StatusInfo& s, const App& app) {
  int left_w = (area.w * 78 + 50) / 100;
  int right_w = area.w - left_w;
  std::string left = printable(fmt::format(" QAV · {} · {} · 💬{} · 🤖{} · 🛡{} · 📁{} ", s.title, s.short_id, s.message_count,
                                           s.model, s.approval, s.folder),
                               false);
  buf.put(area.x, area.y, left, {kBlack, kCyan, true}, left_w);
  std::string right = s.busy ? " ● 思考中" : " ○ 就绪";
  switch (app.panel) {
    case SidePanel::Sessions: right += " · F2开"; break;
    case SidePanel::Tools: right += " · F3开"; break;
    case SidePanel::Goals: right += " · F4开"; break;
    case SidePanel::Hidden: break;
  }
  right += " ";
  Style rs{kBlack, s.busy ? kYellow : kGreen, true};
  int tw = static_cast<int>(text_width(right));
  buf.put(area.x + left_w + std::max(0, right_w - tw), area.y, right, rs, right_w);
}

void draw_message_area(Buffer& buf, Rect area, const App& app, const std::string& hhmm) {
  if (area.w <= 0 || area.h <= 0) return;
  size_t width = static_cast<size_t>(area.w);
  size_t height = static_cast<size_t>(area.h);
  // Rows are wrapped from the newest message back, only as far as the view can reach.
  size_t need = app.scroll > SIZE_MAX - height ? SIZE_MAX : height + app.scroll;
  std::vector<std::pair<std::string, Style>> rows;  // newest first
  std::vector<std::string> tmp;
  for (auto it = app.messages.rbegin(); it != app.messages.rend() && rows.size() < need; ++it) {
    tmp.clear();
    message_rows(*it, width, hhmm, tmp);
    Style st = kind_style(it->first);
    for (auto r = tmp.rbegin(); r != tmp.rend(); ++r) rows.emplace_back(std::move(*r), st);
  }
  bool all = rows.size() < need;  // the whole content was wrapped
  size_t total = rows.size();
  // Index (oldest first) of the top row of the view.
  size_t top;
  if (all && total <= height) {
    top = 0;
  } else {
    size_t from_end = std::min(total, height + app.scroll);
    top = total - from_end;
  }
  for (size_t i = 0; i < height && top + i < total; ++i) {
    const auto& [text, st] = rows[total - 1 - (top + i)];
    buf.put(area.x, area.y + static_cast<int>(i), text, st, area.w);
  }
}

void draw_side_panel(Buffer& buf, Rect area, const PanelContent& panel) {
  if (area.w <= 0 || area.h <= 0) return;
  int inner = area.w - 1;
  for (int y = 0; y < area.h; ++y) buf.set(area.x + inner, area.y + y, "│", {kCyan, kDefault, false});
  buf.put(area.x, area.y, printable(panel.title, false), {kCyan, kDefault, true}, inner);
  int y = 1;
  for (const auto& e : panel.entries) {
    std::string text = printable(e, true);
    size_t start = 0;
    while (y < area.h) {
      size_t nl = text.find('\n', start);
      buf.put(area.x, area.y + y, std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start),
              {kWhite, kDefault, false}, inner);
      ++y;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (y >= area.h) break;
  }
}

void draw_input_box(Buffer& buf, Rect area, const App& app) {
  if (area.w < 2 || area.h < 2) return;
  Style border{app.busy ? kYellow : kCyan, kDefault, false};
  int right = area.x + area.w - 1;
  int bottom = area.y + area.h - 1;
  for (int x = area.x + 1; x < right; ++x) {
    buf.set(x, area.y, "─", border);
    buf.set(x, bottom, "─", border);
  }
  for (int y = area.y + 1; y < bottom; ++y) {
    buf.set(area.x, y, "│", border);
    buf.set(right, y, "│", border);
  }
  buf.set(area.x, area.y, "╭", border);
  buf.set(right, area.y, "╮", border);
  buf.set(area.x, bottom, "╰", border);
  buf.set(right, bottom, "╯", border);
  std::string_view title = app.busy ? " 输入（思考中，请稍候… Esc中断 · Ctrl+C退出） "
                                    : " 输入（Enter发送 · Tab补全 · ↑↓历史 · Ctrl+A/E/H/W/U · Esc侧栏 · Ctrl+C退出） ";
  int inner = area.w - 2;
  buf.put(area.x + 1, area.y, title, {kDarkGrey, kDefault, false}, inner);
  if (area.h < 3) return;
  int row = area.y + 1;
  std::string text = printable(app.input, false);
  buf.put(area.x + 1, row, text, Style{}, inner);
  if (app.busy) return;
  // The cursor cell stands where the text before the cursor ends on screen (display columns).
  size_t cur = std::min(app.cursor, app.input.size());
  int col = static_cast<int>(text_width(printable(std::string_view(app.input).substr(0, cur), false)));
  if (col >= inner) return;
  Style cs{kBlack, kCyan, false};
  if (cur >= app.input.size()) {
    buf.set(area.x + 1 + col, row, " ", cs);
  } else {
    buf.restyle(area.x + 1 + col, row, cs);
  }
}

void compose(Buffer& buf, const StatusInfo& status, const PanelContent& panel, const App& app, const std::string& hhmm) {
  int w = buf.width(), h = buf.height();
  if (w <= 0 || h <= 0) return;
  int input_h = std::min(3, std::max(0, h - 1));
  int middle_h = std::max(0, h - 1 - input_h);
  draw_status_bar(buf, {0, 0, w, 1}, status, app);
  Rect middle{0, 1, w, middle_h};
  if (app.panel != SidePanel::Hidden) {
    int pw = std::min(kPanelWidth, w);
    draw_side_panel(buf, {0, 1, pw, middle_h}, panel);
    middle = {pw, 1, w - pw, middle_h};
  }
  draw_message_area(buf, middle, app, hhmm);
  draw_input_box(buf, {0, 1 + middle_h, w, input_h}, app);
}

}  // namespace tui::full
