#include <cstdlib>
#include <memory>

#include "net/http_client.hpp"
#include "script/lua_values.hpp"
#include "script/script.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace script {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kHttpBodyMax = 4000;
// Raw bytes read of an http_get body: enough to decide the first 4000 bytes of its text.
constexpr size_t kHttpReadMax = 3 * kHttpBodyMax;

// What one run's interpreter shares with its hook, allocator and functions.
struct RunState {
  uint64_t ops = 0;
  uint64_t max_ops = 0;
  Clock::time_point deadline;
  size_t memory = 0;
  size_t max_memory = 0;
};

RunState* state_of(lua_State* L) { return *static_cast<RunState**>(lua_getextraspace(L)); }

void* allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* r = static_cast<RunState*>(ud);
  const size_t old = ptr ? osize : 0;  // without a block, osize names the kind of object
  if (nsize == 0) {
    std::free(ptr);
    r->memory -= old;
    return nullptr;
  }
  if (nsize > old && r->memory + (nsize - old) > r->max_memory) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (p) r->memory = r->memory - old + nsize;
  return p;
}

// Raises a Lua error with a message made in C++ (the string is freed as the error unwinds).
[[noreturn]] void raise(lua_State* L, const std::string& msg) {
  luaL_where(L, 1);
  lua_pushlstring(L, msg.data(), msg.size());
  lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Runs after every VM instruction of every coroutine of the run. Once a limit is passed every
// further instruction fails again, so a script cannot catch the error and carry on.
void count_hook(lua_State* L, lua_Debug*) {
  RunState* r = state_of(L);
  if (++r->ops > r->max_ops) raise(L, fmt::format("too many operations (limit {})", r->max_ops));
  if (Clock::now() >= r->deadline) raise(L, "script time budget exhausted");
}

std::string http_get(const std::string& url, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return "ERROR: script time budget exhausted";
  const milliseconds timeout =
      std::clamp(std::chrono::ceil<milliseconds>(deadline - now), milliseconds(1), milliseconds(30000));
  auto answer = std::make_shared<util::Channel<std::string>>();
  try {
    util::spawn("http_get", [answer, url, timeout] {
      std::string out;
      try {
        auto client = net::HttpClient::build({.timeout = timeout});
        if (!client) {
          out = "ERROR: " + client.error();
        } else {
          std::optional<int> status;
          std::string body;
          auto r = client->stream(
              {.url = url},
              [&](const net::Response& head) {
                status = head.status;
                return true;
              },
              [&](std::string_view chunk) {
                body.append(chunk.substr(0, kHttpReadMax - body.size()));
                return body.size() < kHttpReadMax;
              });
          if (status) {
            if (!r) body.clear();  // a body that cannot be read counts as empty
            out = http_answer(*status, body);
          } else {
            out = "ERROR: " + (r ? std::string("no response") : r.error());
          }
        }
      } catch (const std::exception& e) {
        out = std::string("ERROR: ") + e.what();
      }
      answer->send(std::move(out));
      answer->close();
    });
  } catch (const std::exception&) {
    return "ERROR: http thread timed out";
  }
  auto got = answer->recv_for(timeout + std::chrono::seconds(2));
  return got ? std::move(*got) : "ERROR: http thread timed out";
}

int l_http_get(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  std::string out = http_get(std::string(s, n), state_of(L)->deadline);
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

int l_now(lua_State* L) {
  std::string t = util::now_ts();
  lua_pushlstring(L, t.data(), t.size());
  return 1;
}

int l_to_json(lua_State* L) {
  auto v = lua::to_json(L, 1);
  std::string out = v ? util::json::dump(*v) : "ERROR: " + v.error();
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

// load() for text chunks only: binary chunks can break the interpreter's invariants.
int l_load_text(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  if (n >= 2) lua_pushvalue(L, 2); else lua_pushnil(L);
  lua_pushliteral(L, "t");
  int args = 3;
  if (n >= 4) {
    lua_pushvalue(L, 4);
    args = 4;
  }
  lua_call(L, args, LUA_MULTRET);
  return lua_gettop(L) - n;
}

void clear_field(lua_State* L, const char* table, const char* name) {
  if (lua_getglobal(L, table) == LUA_TTABLE) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
}

// The standard library less files, processes, the environment, modules and debugging.
int open_sandbox(lua_State* L) {
  static const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},         {LUA_COLIBNAME, luaopen_coroutine},
                                  {LUA_TABLIBNAME, luaopen_table},   {LUA_STRLIBNAME, luaopen_string},
                                  {LUA_MATHLIBNAME, luaopen_math},   {LUA_UTF8LIBNAME, luaopen_utf8},
                                  {LUA_OSLIBNAME, luaopen_os}};
  for (const auto& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  lua_setglobal(L, "dofile");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_getglobal(L, "load");
  lua_pushcclosure(L, l_load_text, 1);
  lua_setglobal(L, "load");
  for (const char* f : {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"})
    clear_field(L, LUA_OSLIBNAME, f);
  lua::init_array_marker(L);
  lua_register(L, "http_get", l_http_get);
  lua_register(L, "now", l_now);
  lua_register(L, "to_json", l_to_json);
  return 0;
}

int set_params(lua_State* L) {
  const auto* params = static_cast<const Json*>(lua_touserdata(L, 1));
  lua::push_json(L, *params);
  lua_setglobal(L, "params");
  return 0;
}

// The display text of the value at the top, for results that are not JSON.
int display_text(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

// The message of a failed protected call, popped from the stack.
std::string error_text(lua_State* L) {
  std::string msg;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    msg.assign(s, n);
  } else {
    msg = fmt::format("(error object is a {} value)", luaL_typename(L, -1));
  }
  lua_pop(L, 1);
  return util::lossy_utf8(msg);
}

// Compiles "return " followed by `code` without building that text: the reader hands Lua the
// two pieces in turn.
int load_as_expression(lua_State* L, std::string_view code) {
  struct Pieces {
    std::string_view parts[2];
    int next = 0;
  } pieces{{"return ", code}};
  auto reader = [](lua_State*, void* data, size_t* size) -> const char* {
    auto* p = static_cast<Pieces*>(data);
    while (p->next < 2) {
      const std::string_view piece = p->parts[p->next++];
      if (piece.empty()) continue;
      *size = piece.size();
      return piece.data();
    }
    *size = 0;
    return nullptr;
  };
  return lua_load(L, reader, &pieces, "=script", "t");
}

struct Closer {
  void operator()(lua_State* L) const { lua_close(L); }
};

}  // namespace

std::string http_answer(int status, std::string_view body) {
  std::string text = util::cut_bytes_ellipsis(util::lossy_utf8(body), kHttpBodyMax);
  return fmt::format(R"({{"status":{},"body":{}}})", status, util::json::dump(Json(std::move(text))));
}

std::string code_too_long(size_t limit) {
  const std::string size = limit % (size_t{1} << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  return fmt::format("脚本执行失败: script code is larger than {}", size);
}

Result<Json> run(std::string_view code, const Json& params, const Limits& limits) {
  if (code.size() > limits.max_code) return fail(code_too_long(limits.max_code));
  RunState rs;
  rs.max_ops = limits.max_operations;
  rs.max_memory = limits.max_memory;
  std::unique_ptr<lua_State, Closer> owner(lua_newstate(allocate, &rs));
  if (!owner) return fail("脚本执行失败: not enough memory");
  lua_State* L = owner.get();
  *static_cast<RunState**>(lua_getextraspace(L)) = &rs;  // coroutines copy it from here

  lua_pushcfunction(L, open_sandbox);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) return fail("脚本执行失败: {}", error_text(L));

  rs.deadline = Clock::now() + limits.budget;
  lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);

  lua_pushcfunction(L, set_params);
  lua_pushlightuserdata(L, const_cast<Json*>(&params));
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) return fail("参数转换失败: {}", error_text(L));

  if (auto e = nesting_error(code, limits.max_nesting)) return fail("脚本执行失败: {}", *e);
  // As the interactive prompt does: an expression is its own value; otherwise run the statements.
  if (load_as_expression(L, code) != LUA_OK) {
    lua_pop(L, 1);
    if (luaL_loadbufferx(L, code.data(), code.size(), "=script", "t") != LUA_OK)
      return fail("脚本执行失败: {}", error_text(L));
  }
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) return fail("脚本执行失败: {}", error_text(L));

  // The hook stays: a __tostring metamethod below runs script code.
  auto out = lua::to_json(L, -1);
  if (out) return out;
  lua_pushcfunction(L, display_text);
  lua_insert(L, -2);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return Json(std::string("(unprintable value)"));
  }
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  return Json(util::lossy_utf8(std::string_view(s, n)));
}

}  // namespace script
