#include "registry/tooldef.hpp"

namespace registry {

std::string_view kind_tag(const ToolKind& k) {
  static constexpr std::string_view tags[] = {"builtin", "remote", "script", "interpreter", "mcp"};
  return tags[k.index()];
}

}  // namespace registry

namespace util::json {

namespace {

using registry::ToolKind;
namespace kind = registry::kind;

// The variant's fields by name, in order, as (key, member) pairs.
template <class V>
struct KindFields;
template <>
struct KindFields<kind::Builtin> {
  static constexpr std::string_view keys[] = {"handler"};
  static auto members(kind::Builtin& v) { return std::array{&v.handler}; }
};
template <>
struct KindFields<kind::Remote> {
  static constexpr std::string_view keys[] = {"url"};
  static auto members(kind::Remote& v) { return std::array{&v.url}; }
};
template <>
struct KindFields<kind::Script> {
  static constexpr std::string_view keys[] = {"code"};
  static auto members(kind::Script& v) { return std::array{&v.code}; }
};
template <>
struct KindFields<kind::Interpreter> {
  static constexpr std::string_view keys[] = {"runtime", "code"};
  static auto members(kind::Interpreter& v) { return std::array{&v.runtime, &v.code}; }
};
template <>
struct KindFields<kind::Mcp> {
  static constexpr std::string_view keys[] = {"server_id", "tool"};
  static auto members(kind::Mcp& v) { return std::array{&v.server_id, &v.tool}; }
};

const std::string_view kTags[] = {"builtin", "remote", "script", "interpreter", "mcp"};
constexpr std::string_view kExpectedTag = "variant identifier";

// Reads the variant with index I from an object (skipping "kind") or from array elements 1...
template <size_t I>
ReadResult<ToolKind> read_variant(const Node& n, bool positional) {
  using V = std::variant_alternative_t<I, ToolKind>;
  V out{};
  auto members = KindFields<V>::members(out);
  const Json& v = n.value();
  if (positional && v.size() > members.size() + 1)
    return std::unexpected(ReadError{fmt::format("invalid length {}, expected fewer elements in array", v.size()), {}});
  const auto* rep = positional ? nullptr : n.repeated_keys();
  for (size_t k = 0; k < members.size(); ++k) {
    std::string_view key = KindFields<V>::keys[k];
    if (rep && std::find(rep->begin(), rep->end(), key) != rep->end())
      return std::unexpected(ReadError{fmt::format("duplicate field `{}`", key), {}});
    const Json* field = nullptr;
    Node child = n;
    if (positional) {
      if (k + 1 >= v.size())
        return std::unexpected(ReadError{
            fmt::format("invalid length {}, expected tuple variant with {} elements", v.size() - 1, members.size()), {}});
      field = &v[k + 1];
      child = n.child(k + 1, *field);
    } else {
      auto it = v.find(key);
      if (it == v.end()) return std::unexpected(ReadError{fmt::format("missing field `{}`", key), {}});
      field = &*it;
      child = n.child(key, *field);
    }
    auto r = Codec<std::string>::read(child);
    if (!r) return std::unexpected(nest(std::move(r.error()), key));
    *members[k] = std::move(*r);
  }
  return ToolKind(std::move(out));
}

template <size_t... I>
ReadResult<ToolKind> read_by_tag(const Node& n, size_t tag, bool positional, std::index_sequence<I...>) {
  ReadResult<ToolKind> out = std::unexpected(ReadError{});
  ((tag == I ? (out = read_variant<I>(n, positional), true) : false) || ...);
  return out;
}

}  // namespace

ReadResult<ToolKind> Codec<ToolKind>::read(const Node& n) {
  const Json& v = n.value();
  const Json* tag = nullptr;
  bool positional = false;
  if (v.is_object()) {
    if (const auto* rep = n.repeated_keys(); rep && std::find(rep->begin(), rep->end(), "kind") != rep->end())
      return std::unexpected(ReadError{"duplicate field `kind`", {}});
    auto it = v.find("kind");
    if (it == v.end()) return std::unexpected(ReadError{"missing field `kind`", {}});
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(ReadError{"invalid length 0, expected tuple of 2 elements", {}});
    tag = &v[0];
    positional = true;
  } else {
    return std::unexpected(type_error(v, "internally tagged enum ToolKind"));
  }
  if (!tag->is_string()) return std::unexpected(type_error(*tag, kExpectedTag));
  const std::string s = tag->get<std::string>();
  for (size_t i = 0; i < std::size(kTags); ++i) {
    if (s == kTags[i]) return read_by_tag(n, i, positional, std::make_index_sequence<std::variant_size_v<ToolKind>>());
  }
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected one of `builtin`, `remote`, `script`, `interpreter`, `mcp`", s), {}});
}

OJson Codec<ToolKind>::write(const ToolKind& k) {
  OJson out = OJson::object();
  out["kind"] = std::string(registry::kind_tag(k));
  std::visit(
      [&](const auto& alt) {
        using V = std::remove_cvref_t<decltype(alt)>;
        V copy = alt;
        auto members = KindFields<V>::members(copy);
        for (size_t i = 0; i < members.size(); ++i) out[std::string(KindFields<V>::keys[i])] = *members[i];
      },
      k);
  return out;
}

}  // namespace util::json
