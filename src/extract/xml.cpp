#include "extract/xml.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>

namespace extract {

struct XmlStream::Impl {
  XML_Parser parser;
  XmlHandler& handler;

  void check_stop() {
    if (handler.stopped()) XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<Impl*>(data);
    // The start tag's own bytes tell <a/> from <a>.
    bool empty = false;
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(self->parser, &offset, &size);
    const int count = XML_GetCurrentByteCount(self->parser);
    if (context && count >= 2 && offset + count <= size) empty = context[offset + count - 2] == '/';
    self->handler.start(name, attrs, empty);
    self->check_stop();
  }

  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    // The end event of an empty-element tag has no bytes of its own.
    self->handler.end(name, XML_GetCurrentByteCount(self->parser) == 0);
    self->check_stop();
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    self->handler.text(std::string_view(s, static_cast<std::size_t>(len)));
    self->check_stop();
  }
};

XmlStream::XmlStream(XmlHandler& handler) : impl_(new Impl{XML_ParserCreate("UTF-8"), handler}) {
  if (!impl_->parser) return;
  XML_SetUserData(impl_->parser, impl_);
  XML_SetElementHandler(impl_->parser, Impl::on_start, Impl::on_end);
  XML_SetCharacterDataHandler(impl_->parser, Impl::on_text);
}

XmlStream::~XmlStream() {
  if (impl_->parser) XML_ParserFree(impl_->parser);
  delete impl_;
}

Result<void> XmlStream::feed(std::string_view piece, bool last) {
  if (!impl_->parser) return fail("out of memory");
  XML_Parser p = impl_->parser;
  if (XML_Parse(p, piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK)
    return {};
  const XML_Error code = XML_GetErrorCode(p);
  if (code == XML_ERROR_ABORTED) return fail("stopped");
  return fail("{} at line {}, column {}", XML_ErrorString(code), XML_GetCurrentLineNumber(p),
              XML_GetCurrentColumnNumber(p) + 1);
}

Result<void> XmlStream::parse(std::string_view doc) {
  constexpr std::size_t kPiece = 1 << 20;
  do {
    const std::size_t n = std::min(doc.size(), kPiece);
    if (auto r = feed(doc.substr(0, n), n == doc.size()); !r) return r;
    doc.remove_prefix(n);
  } while (!doc.empty());
  return {};
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* attribute(const char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2)
    if (local_name(attrs[0]) == name) return attrs[1];
  return nullptr;
}

}  // namespace extract
