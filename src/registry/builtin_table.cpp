#include "registry/builtin_table.hpp"

#include <string_view>

#include "util/time.hpp"

namespace registry {

namespace {

// The schemas are written as JSON text: parsed into maps, their keys come out sorted wherever
// they are written, while "required" and "enum" keep the order given here.
ToolDef entry(std::string_view name, std::string_view description, std::string_view schema, const std::string& ts) {
  ToolDef t;
  t.id = "builtin." + std::string(name);
  t.name = std::string(name);
  t.description = std::string(description);
  t.parameters = Json::parse(schema);
  t.kind = kind::Builtin{std::string(name)};
  t.created_by = "system";
  t.created_at = ts;
  t.enabled = true;
  return t;
}

}  // namespace

std::vector<ToolDef> builtin_tools() {
  const std::string ts = util::now_ts();
  std::vector<ToolDef> out;
  out.reserve(20);

  out.push_back(entry("shell", "Run a shell command; returns stdout/stderr + exit code", R"J({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "The command to execute"},
      "cwd": {"type": "string", "description": "Working directory (optional)"},
      "background": {"type": "boolean", "description": "Fire-and-forget long-running tasks (dev servers, tests, data pipelines). Starts immediately, returns job_id; result auto-delivers when done. Do NOT use for commands whose output feeds the next tool call."},
      "wait": {"type": "boolean", "description": "Wait for the command to finish before continuing. Use when the next tool depends on the output (e.g. npm install → npm run build). Implicitly forces this shell call to run alone, no parallelism with other shells. Max 10 min, then killed."}
    },
    "required": ["command"]
  })J", ts));

  out.push_back(entry("shell_log",
                      "Read live output of a background shell job while it runs. Pass the job_id returned by shell() "
                      "(e.g. sh1). Useful when you started a long command (npm install, build, test) in the "
                      "background and want to check progress or errors before it finishes. Returns lines in "
                      "chronological order with stream tag (out/err) and elapsed-ms timestamp. If the job already "
                      "finished you'll get the final output; if the job_id is unknown you'll get an error.",
                      R"J({
    "type": "object",
    "properties": {
      "job_id": {"type": "string", "description": "Job id from a prior shell() call (e.g. sh1, sh2)"},
      "tail": {"type": "integer", "description": "Return only the last N lines (default 200). Use tail=0 for ALL lines (capped at 2000 total)"}
    },
    "required": ["job_id"]
  })J", ts));

  out.push_back(entry("write_file", "Write or overwrite a file. Use it to create a file or replace the whole content", R"J({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Absolute path of the target file"},
      "content": {"type": "string", "description": "Full file content"}
    },
    "required": ["path", "content"]
  })J", ts));

  out.push_back(entry("read_file",
                      "Read a text file in chunks. Returns numbered lines; use offset/limit for paging. Read the "
                      "relevant chunk before editing",
                      R"J({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Absolute path of the file to read"},
      "offset": {"type": "integer", "description": "1-based start line (default 1)"},
      "limit": {"type": "integer", "description": "Max lines to return (default 200, max 2000)"}
    },
    "required": ["path"]
  })J", ts));

  out.push_back(entry("plan", "Create a plan: register a goal title with steps as a goal plus a todo list", R"J({
    "type": "object",
    "properties": {
      "goal": {"type": "string", "description": "The overall goal of the plan"},
      "steps": {"type": "array", "items": {"type": "string"}, "description": "Todo items, one per step"}
    },
    "required": ["goal", "steps"]
  })J", ts));

  out.push_back(entry("plan_update",
                      "Update a plan: change goal status and/or todo statuses. This is the ONLY tool for updating "
                      "plan/todo states.",
                      R"J({
    "type": "object",
    "properties": {
      "goal_id": {"type": "string", "description": "Goal id (returned by plan tool)"},
      "goal_status": {"type": "string", "description": "Goal status: active | achieved | abandoned (optional)"},
      "todos": {
        "type": "array",
        "description": "Todo status updates (optional, batch all you need in one call)",
        "items": {
          "type": "object",
          "properties": {
            "id": {"type": "string", "description": "Todo id"},
            "status": {"type": "string", "description": "Todo status: pending | in_progress | completed"}
          },
          "required": ["id", "status"]
        }
      }
    },
    "required": ["goal_id"]
  })J", ts));

  out.push_back(entry("todo_write",
                      "Write or rewrite the todo list for a goal (or standalone). Replaces the entire todo list under "
                      "the given goal_id. Pass items as either strings or {content, status} objects.",
                      R"J({
    "type": "object",
    "properties": {
      "goal_id": {"type": "string", "description": "Goal id returned by the plan tool (optional; omit for a standalone list)"},
      "items": {
        "type": "array",
        "description": "Todo items: strings or {content, status} objects",
        "items": {
          "oneOf": [
            {"type": "string", "description": "Todo content (status defaults to pending)"},
            {
              "type": "object",
              "properties": {
                "content": {"type": "string"},
                "status": {"type": "string", "description": "pending | in_progress | completed"}
              },
              "required": ["content"]
            }
          ]
        }
      }
    }
  })J", ts));

  out.push_back(entry("edit",
                      "Edit a file. Two modes: (a) exact replace via old_string/new_string; (b) replace lines "
                      "start_line..end_line (1-based, from read_file output) with new_string",
                      R"J({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Absolute path of the target file"},
      "old_string": {"type": "string", "description": "Exact original text to replace (must match uniquely); omit in line-range mode"},
      "new_string": {"type": "string", "description": "Replacement text (multi-line allowed)"},
      "replace_all": {"type": "boolean", "description": "Replace all occurrences (default false, old_string mode only)"},
      "start_line": {"type": "integer", "description": "Line-range mode: first line to replace"},
      "end_line": {"type": "integer", "description": "Line-range mode: last line to replace (inclusive)"}
    },
    "required": ["path"]
  })J", ts));

  out.push_back(entry("add_tool",
                      "Create a persistent tool from a code snippet executed by a local interpreter; reusable "
                      "afterwards",
                      R"J({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "New tool name (unique)"},
      "description": {"type": "string", "description": "What the tool does"},
      "runtime": {"type": "string", "description": "Interpreter id (see the available runtimes list)"},
      "code": {"type": "string", "description": "Code in that language: read the params JSON from stdin and print the result JSON to stdout. To show the user a picture, include an \"image\" field: a local file path, \"b64:<base64>\", or a data:URL"}
    },
    "required": ["name", "runtime", "code"]
  })J", ts));

  out.push_back(entry("sub_agent",
                      "Spawn an independent sub-session agent (all tools) for a long self-contained subtask; its "
                      "final answer returns to you. Task text must be self-contained. No nesting",
                      R"J({
    "type": "object",
    "properties": {
      "task": {"type": "string", "description": "Complete task description for the sub-agent (self-contained: background + goal + acceptance criteria)"},
      "title": {"type": "string", "description": "Sub-session title (optional)"}
    },
    "required": ["task"]
  })J", ts));

  out.push_back(entry("delete_tool",
                      "Delete a tool you created via add_tool (interpreter/script tools). Builtin, remote and MCP "
                      "tools cannot be deleted",
                      R"J({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "Name of the tool to delete"}
    },
    "required": ["name"]
  })J", ts));

  out.push_back(entry("truncate_history",
                      "Truncate this session's history: keep only the most recent `keep` messages (default 12); "
                      "earlier content is lost permanently. Use proactively when the history is long and earlier "
                      "content is no longer valuable",
                      R"J({
    "type": "object",
    "properties": {
      "keep": {"type": "integer", "description": "How many recent messages to keep (default 12, min 2)"}
    }
  })J", ts));

  out.push_back(entry("compact_history",
                      "Compact this session: replace all prior history with a summary you write (the last 2 messages "
                      "are kept verbatim). The summary must include: key conclusions, important decisions, "
                      "unfinished items, next steps",
                      R"J({
    "type": "object",
    "properties": {
      "summary": {"type": "string", "description": "Complete summary of the prior conversation"}
    },
    "required": ["summary"]
  })J", ts));

  out.push_back(entry("skill",
                      "Skill library: save a reusable skill (action=save) or search existing skills by keyword "
                      "(action=search)",
                      R"J({
    "type": "object",
    "properties": {
      "action": {"type": "string", "enum": ["save", "search"], "description": "save=write, search=search"},
      "name": {"type": "string", "description": "For action=save: skill name (same name overwrites)"},
      "summary": {"type": "string", "description": "For action=save: skill content / step summary"},
      "query": {"type": "string", "description": "For action=search: search keyword (empty returns all)"}
    },
    "required": ["action"]
  })J", ts));

  out.push_back(entry("send_file",
                      "Deliver an existing file to the user: a clickable file card appears in the chat. Use for "
                      "results you produced (reports, HTML, images, data files...)",
                      R"J({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Absolute path of the file to send"},
      "note": {"type": "string", "description": "One-line note (optional)"}
    },
    "required": ["path"]
  })J", ts));

  out.push_back(entry("view_image",
                      "View a local image (png/jpg/webp/gif/bmp): injected into the next turn as visual content",
                      R"J({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Absolute path of the image file"},
      "note": {"type": "string", "description": "What to focus on (optional, passed as a viewing hint)"}
    },
    "required": ["path"]
  })J", ts));

  out.push_back(entry("draw_diagram",
                      "Draw a diagram (flowchart / sequence / ER / class / state / git graph / gantt / pie / "
                      "architecture...): pass mermaid code, it renders as a picture in the chat. Prefer this over "
                      "writing diagram syntax in your reply",
                      R"J({
    "type": "object",
    "properties": {
      "code": {"type": "string", "description": "Mermaid diagram source, first line is the diagram keyword (e.g. `flowchart TD`, `sequenceDiagram`, `erDiagram`)"},
      "title": {"type": "string", "description": "Short caption shown above the diagram (optional)"}
    },
    "required": ["code"]
  })J", ts));

  out.push_back(entry("screen",
                      "Capture the screen (full or a region) and show the screenshot to yourself via view_image. Use "
                      "display index for multi-monitor",
                      R"J({
    "type": "object",
    "properties": {
      "display": {"type": "integer", "description": "Monitor index, 0 = primary (default 0)"},
      "x": {"type": "integer", "description": "Region crop: left (physical px, optional)"},
      "y": {"type": "integer", "description": "Region crop: top (optional)"},
      "width": {"type": "integer", "description": "Region crop: width (optional)"},
      "height": {"type": "integer", "description": "Region crop: height (optional)"}
    }
  })J", ts));

  out.push_back(entry("mouse",
                      "Control the mouse: position / move / click / double_click / right_click / drag / scroll. "
                      "Coordinates are physical screen pixels (top-left origin)",
                      R"J({
    "type": "object",
    "properties": {
      "action": {"type": "string", "enum": ["position", "move", "click", "double_click", "right_click", "drag", "scroll"]},
      "x": {"type": "integer", "description": "Target x (move/click/drag)"},
      "y": {"type": "integer", "description": "Target y (move/click/drag)"},
      "x2": {"type": "integer", "description": "drag: destination x"},
      "y2": {"type": "integer", "description": "drag: destination y"},
      "dx": {"type": "integer", "description": "scroll: horizontal pixels"},
      "dy": {"type": "integer", "description": "scroll: vertical pixels (positive = scroll up)"}
    },
    "required": ["action"]
  })J", ts));

  out.push_back(entry("keyboard",
                      "Type text (Unicode, into the currently focused window) or press a key combo. type: full text; "
                      "key: single key + optional cmd/ctrl/shift/option modifiers",
                      R"J({
    "type": "object",
    "properties": {
      "action": {"type": "string", "enum": ["type", "key"]},
      "text": {"type": "string", "description": "type: full text to type"},
      "key": {"type": "string", "description": "key: single char or named key (return/tab/space/delete/escape/home/end/pageup/pagedown/left/right/up/down/f1-f12)"},
      "cmd": {"type": "boolean", "description": "hold Cmd/Meta (Win key)"},
      "ctrl": {"type": "boolean", "description": "hold Ctrl"},
      "shift": {"type": "boolean", "description": "hold Shift"},
      "option": {"type": "boolean", "description": "hold Alt/Option"}
    },
    "required": ["action"]
  })J", ts));

  return out;
}

}  // namespace registry
