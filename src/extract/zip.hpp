#pragma once
// Read-only ZIP archive held in memory, for the document readers.
//
// libzip reads the directory and inflates the methods it was built with (stored, deflate and
// bzip2 in Debian 12's build); members stored with LZMA (14), zstd (93) or xz (95) are taken raw
// from libzip and decoded here, with their CRC and size checked. Every byte unpacked counts
// against an UnpackBudget, so a member that inflates past its cap stops at the cap.
//
// One ZipArchive belongs to one thread at a time; separate archives may be used at once.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace extract {

// Unpacked bytes allowed for one upload: per member and in all.
struct UnpackBudget {
  std::size_t member_cap;
  std::size_t total_cap;
  std::size_t used = 0;
};

struct ZipError {
  enum Kind {
    kMissing,     // no member of that name
    kUnreadable,  // the member cannot be opened (encrypted, unknown compression method)
    kCorrupt,     // its data does not unpack (bad stream, CRC or size mismatch)
    kTooLarge,    // it unpacks past a cap of the budget; `text` is the user-facing message
  };
  Kind kind;
  std::string text;
};

class ZipArchive {
 public:
  // Opens the archive in `bytes`, which must outlive the archive. Fails with libzip's description.
  static Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Whether a member is named exactly `name`, or, with `any_case`, up to ASCII case.
  bool contains(std::string_view name, bool any_case = false) const;

  // Unpacks member `name` and hands it to `sink` piece by piece; a sink that returns false stops
  // the read early, without error.
  std::expected<void, ZipError> read(std::string_view name, UnpackBudget& budget,
                                     const std::function<bool(std::string_view)>& sink,
                                     bool any_case = false) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace extract
