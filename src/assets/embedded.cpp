#include "assets/table.hpp"

#include <cstdio>

// The pack, from the generated assembly file (.incbin).
extern "C" const char qav_assets_pack[];
extern "C" const char qav_assets_pack_end[];

namespace assets {

const Table& Table::embedded() {
  static const Table table = [] {
    auto t = parse(std::string_view(qav_assets_pack, static_cast<size_t>(qav_assets_pack_end - qav_assets_pack)));
    if (!t) {
      std::fprintf(stderr, "[QAV] the embedded front end is unreadable: %s\n", t.error().c_str());
      return Table();
    }
    return std::move(*t);
  }();
  return table;
}

}  // namespace assets
