#include "commands/version.hpp"

#include "update/version.hpp"

namespace commands {

UpdateInfo make_update_info(std::string current, std::string latest, std::string notes, std::string url,
                            const std::optional<util::json::Json>& staged) {
  UpdateInfo info;
  info.has_update = update::version_gt(latest, current);
  if (staged && staged->is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = staged->find(key);
      if (it == staged->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    info.downloaded = text("version") == latest && text("state") == std::optional<std::string>("downloaded");
  }
  info.current = std::move(current);
  info.latest = std::move(latest);
  info.notes = std::move(notes);
  info.url = std::move(url);
  return info;
}

util::json::OJson to_json(const UpdateInfo& info) {
  util::json::OJson j;
  j["current"] = info.current;
  j["latest"] = info.latest;
  j["has_update"] = info.has_update;
  j["notes"] = info.notes;
  j["url"] = info.url;
  j["downloaded"] = info.downloaded;
  return j;
}

}  // namespace commands
