#pragma once
// Builds ZIP archives in memory for tests and benchmarks, with any of the compression methods
// that real archivers use, so that readers can be fed members that no fixture file holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum class ZipMethod : std::uint16_t { kStored = 0, kDeflate = 8, kBzip2 = 12, kLzma = 14, kZstd = 93, kXz = 95 };

class ZipWriter {
 public:
  // A member holding `data`. `encrypted` only sets the flag that marks it encrypted.
  void add(std::string_view name, std::string_view data, ZipMethod method = ZipMethod::kDeflate,
           bool encrypted = false);

  // A deflated member `head` + `mib` MiB of `unit` repeated + `tail`, built without compressing
  // every MiB: a ZIP bomb of about 1 KiB per MiB. `unit`'s length must divide 1 MiB. The header
  // states the true size unless `stated_size` is given.
  void add_bomb(std::string_view name, std::uint32_t mib, std::string_view unit = std::string_view("\0", 1),
                std::string_view head = {}, std::string_view tail = {}, std::int64_t stated_size = -1);

  // Sets the recorded CRC of the member added last to a wrong value.
  void break_last_crc();

  // The archive: members in the order added, then the central directory.
  std::string finish() const;

 private:
  struct Entry {
    std::string name;
    std::uint16_t method, flags;
    std::uint32_t crc, compressed, size, offset;
  };
  void put(std::string_view name, std::uint16_t method, std::uint16_t flags, std::uint32_t crc, std::uint32_t size,
           std::string_view packed);

  std::string body_;
  std::vector<Entry> entries_;
};

}  // namespace testsupport
