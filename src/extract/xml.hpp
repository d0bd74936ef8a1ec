#pragma once
// Streaming XML reading (expat underneath) for the parts of Office documents.
//
// Input is always read as UTF-8, whatever its declaration says. Names come as written, prefix
// included; character data comes with references resolved, CDATA included and line ends
// normalised, possibly in several pieces. No external entity or DTD is ever loaded.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace extract {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attrs` holds name/value pairs and ends with a null name. `empty`: written as <name/>.
  virtual void start(std::string_view name, const char** attrs, bool empty) = 0;
  virtual void end(std::string_view name, bool empty) = 0;
  virtual void text(std::string_view data) = 0;
  // Checked after every event: true makes feed() stop and return its fault (the handler keeps
  // its own reason).
  virtual bool stopped() const { return false; }
};

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece of the document; `last` marks the final piece. A malformed document
  // fails with expat's description and position ("mismatched tag at line 1, column 9"); a stop
  // asked by the handler fails with "stopped".
  Result<void> feed(std::string_view piece, bool last);

  // Parses a whole document held in memory, piece by piece.
  Result<void> parse(std::string_view doc);

 private:
  struct Impl;
  Impl* impl_;
};

// The part of a name after its prefix: "t" for "x:t" and for "t".
std::string_view local_name(std::string_view name);

// The value of the attribute whose local name is `name`, or null.
const char* attribute(const char** attrs, std::string_view name);

}  // namespace extract
