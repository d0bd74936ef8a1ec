#include "util/record.hpp"

namespace util::json {

const std::vector<std::string>* Node::repeated_keys() const {
  if (!dups_) return nullptr;
  auto it = dups_->by_object.find(pointer_);
  return it == dups_->by_object.end() ? nullptr : &it->second;
}

}  // namespace util::json
