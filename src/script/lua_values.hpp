#pragma once
// Conversions between JSON values and Lua values for script runs. JSON arrays become tables
// marked with a shared metatable, so that an empty or holey array comes back as an array;
// null becomes nil. Lua's library is built as C++ here: its errors unwind as exceptions.
#include <string>

#include <lua.hpp>

#include "util/json.hpp"
#include "util/result.hpp"

namespace script::lua {

using util::json::Json;

// Deepest nesting that either conversion follows.
inline constexpr int kMaxDepth = 128;

// Creates the array marker of a fresh state. Call once, before any conversion.
void init_array_marker(lua_State* L);

// Pushes `v` as a Lua value; raises a Lua error (nesting, memory) on failure.
void push_json(lua_State* L, const Json& v);

// The JSON value of the Lua value at `idx`; an error text for functions, threads, userdata,
// table keys that are not strings or numbers, and nesting beyond kMaxDepth (cycles included).
// Reads only: safe outside a protected call.
Result<Json> to_json(lua_State* L, int idx);

}  // namespace script::lua
