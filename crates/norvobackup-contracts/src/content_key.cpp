#include "norvobackup/contracts/object.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup {

ObjectContentKey ObjectContentKey::generate() {
  ObjectContentKey key;
  norvocore::fill_random_or_exit(key.bytes_.expose_mut(), norvocore::kKeyRandomFailure);
  return key;
}

ObjectContentKey::ObjectContentKey(ObjectContentKey&& other) noexcept : bytes_(other.bytes_) {
  other.bytes_ = {};
}

ObjectContentKey& ObjectContentKey::operator=(ObjectContentKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.bytes_ = {};
  }
  return *this;
}

}  // namespace norvobackup
