#pragma once
// The asset scheme ("qav-asset://localhost/<percent-encoded absolute path>"): local files that
// the page shows (images, videos, file previews), free of any toolkit so that the window's
// scheme handler and an HTTP server answer alike.
//
// A request is served only when the file's real path (links resolved) lies under one of the
// roots (the data directory, the workspace root) or is the real path of a file announced to
// the window by the events "chat-image", "chat-video" or "file-preview". Anything else is 403;
// a missing file under a root is 404. A "Range: bytes=..." header gets 206 with only those bytes
// read (416 when it lies past the end). HTML and SVG files carry the preview policy: their
// scripts run in a sandbox without the page's origin and reach no network and no other file.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assets/serve.hpp"

namespace assets {

inline constexpr std::string_view kAssetScheme = "qav-asset";
inline constexpr std::string_view kPreviewPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: qav-asset:";

// "qav-asset://localhost/" + the path with every byte but [A-Za-z0-9-_.~] percent-encoded (the
// page's conversion, window.__QAV__.assetUrl, writes the same).
std::string file_url(std::string_view path);

class LocalFiles {
 public:
  // `roots` is asked at every request (the workspace root may change while the window is up).
  explicit LocalFiles(std::function<std::vector<std::filesystem::path>()> roots);

  // Lets the window load this file (resolved now, so a link swapped in later does not widen it).
  void announce(const std::filesystem::path& file);
  // Announces the "path" of a "chat-image", "chat-video" or "file-preview" event; other events
  // are ignored.
  void note_event(std::string_view name, const nlohmann::json& payload);

  // `path` is the request's path after the host ("/%2Fhome%2Fa.png" or "/home/a.png");
  // `range` the Range header's value or "".
  Response serve(std::string_view path, std::string_view range) const;

 private:
  bool allowed(const std::filesystem::path& real) const;

  std::function<std::vector<std::filesystem::path>()> roots_;
  mutable std::mutex mu_;
  std::set<std::filesystem::path> announced_;
};

}  // namespace assets
