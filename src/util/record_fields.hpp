#pragma once
// The declaration side of records (record.hpp): the field list a record type gives as its
// util::json::Record specialisation. Light on purpose: a records header includes only this, and
// the sources that read or write records include record.hpp.
#include <string_view>

namespace util::json {

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1u << 0,      // missing: keep the value of a default-constructed record
  kSkipIfNone = 1u << 1,   // optional member: left out when empty
  kSkipIfEmpty = 1u << 2,  // string, sequence or number member: left out when empty (0)
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kRequired) {
  return {key, member, flags};
}

// Specialise with `name` and `fields` to make T a record.
template <class T>
struct Record;

}  // namespace util::json
