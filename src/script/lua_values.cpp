#include "script/lua_values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace script::lua {

namespace {

const char kArrayKey = 0;  // its address keys the marker in the registry

void push_value(lua_State* L, const Json& v, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "nesting deeper than %d levels", kMaxDepth);
  luaL_checkstack(L, 4, "nesting too deep");
  switch (v.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(L, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      lua_pushinteger(L, static_cast<lua_Integer>(v.get<int64_t>()));
      break;
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<lua_Integer>::max()))
        lua_pushinteger(L, static_cast<lua_Integer>(u));
      else
        lua_pushnumber(L, static_cast<lua_Number>(u));
      break;
    }
    case Json::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(std::min<size_t>(v.size(), 1u << 20)), 0);
      lua_Integer i = 0;
      for (const auto& e : v) {
        ++i;
        push_value(L, e, depth + 1);
        lua_rawseti(L, -2, i);
      }
      lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayKey);
      lua_setmetatable(L, -2);
      break;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(std::min<size_t>(v.size(), 1u << 20)));
      for (auto it = v.begin(); it != v.end(); ++it) {
        lua_pushlstring(L, it.key().data(), it.key().size());
        push_value(L, it.value(), depth + 1);
        lua_rawset(L, -3);
      }
      break;
    }
    default:  // null, and values that no parser produces
      lua_pushnil(L);
  }
}

std::string key_text(lua_State* L, int idx) {
  if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
  return fmt::format("{:.14g}", lua_tonumber(L, idx));
}

Result<Json> value(lua_State* L, int idx, int depth);

Result<Json> table(lua_State* L, int idx, int depth) {
  if (depth > kMaxDepth) return fail("nesting deeper than {} levels (or a table that contains itself)", kMaxDepth);
  if (!lua_checkstack(L, 4)) return fail("nesting too deep");
  bool marked = false;
  if (lua_getmetatable(L, idx)) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayKey);
    marked = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
  }
  // First pass: is it a sequence?
  uint64_t count = 0;
  lua_Integer max = 0;
  bool all_int = true;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    ++count;
    if (lua_type(L, -2) == LUA_TNUMBER && lua_isinteger(L, -2) && lua_tointeger(L, -2) > 0) {
      max = std::max(max, lua_tointeger(L, -2));
    } else {
      all_int = false;
    }
    lua_pop(L, 1);
  }
  // Arrays that came from JSON may have holes where they held null.
  const bool array = all_int && (marked ? static_cast<uint64_t>(max) <= 2 * count : count > 0 && static_cast<uint64_t>(max) == count);
  if (array) {
    Json out = Json::array();
    for (lua_Integer i = 1; i <= max; ++i) {
      lua_rawgeti(L, idx, i);
      auto e = value(L, lua_gettop(L), depth + 1);
      lua_pop(L, 1);
      if (!e) return e;
      out.push_back(std::move(*e));
    }
    return out;
  }
  Json out = Json::object();
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    std::string key;
    int kt = lua_type(L, -2);
    if (kt == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -2, &n);
      key = util::lossy_utf8(std::string_view(s, n));
    } else if (kt == LUA_TNUMBER) {
      key = key_text(L, -2);
    } else {
      lua_pop(L, 2);
      return fail("a table key of type {} cannot be converted to JSON", lua_typename(L, kt));
    }
    auto e = value(L, lua_gettop(L), depth + 1);
    if (!e) {
      lua_pop(L, 2);
      return e;
    }
    out[key] = std::move(*e);
    lua_pop(L, 1);
  }
  return out;
}

Result<Json> value(lua_State* L, int idx, int depth) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return Json(nullptr);
    case LUA_TBOOLEAN:
      return Json(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER: {
      if (lua_isinteger(L, idx)) return Json(static_cast<int64_t>(lua_tointeger(L, idx)));
      double d = lua_tonumber(L, idx);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return Json(util::lossy_utf8(std::string_view(s, n)));
    }
    case LUA_TTABLE:
      return table(L, idx, depth);
    default:
      return fail("a value of type {} cannot be converted to JSON", luaL_typename(L, idx));
  }
}

}  // namespace

void init_array_marker(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "array");
  lua_setfield(L, -2, "__name");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayKey);
}

void push_json(lua_State* L, const Json& v) { push_value(L, v, 0); }

Result<Json> to_json(lua_State* L, int idx) { return value(L, lua_absindex(L, idx), 0); }

}  // namespace script::lua
