#pragma once
// The pages of the UI test mode (ui_test_mode.hpp): the serving order of the app's scheme over a
// lookup of stored files, so that the test server answers a route exactly as the window's
// scheme does. The lookup is a folder of the built front end until the embedded table takes it
// over; only the lookup changes then.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::ui_pages {

// A stored file by its key ("/index.html", "/assets/x.js"): its bytes, or none.
using FileLookup = std::function<std::optional<std::string>(std::string_view key)>;

struct Page {
  std::string mime;
  std::string body;
};

// The files of a built front end in `dir`; keys outside it ("..") are absent.
FileLookup folder(std::filesystem::path dir);

// A request path as the scheme gets it (percent-encoded, leading "/"): the first present of
// "/p", "/p.html", "/p/index.html", "/index.html". None when not even the page is present.
std::optional<Page> serve(const FileLookup& files, std::string_view request_path);

// The type of a file: from its content where that shows it (fonts, images), else from the
// extension of `key`; "application/octet-stream" when neither tells.
std::string content_type(std::string_view key, std::string_view body);

}  // namespace app::ui_pages
