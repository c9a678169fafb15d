#include "norvobackup/contracts/object.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup {

ObjectContentKey ObjectContentKey::generate() {
  ObjectContentKey key;
  norvocore::fill_random_or_exit(key.bytes_, norvocore::kKeyRandomFailure);
  return key;
}

ObjectContentKey::ObjectContentKey(ObjectContentKey&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}

ObjectContentKey& ObjectContentKey::operator=(ObjectContentKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

ObjectContentKey::~ObjectContentKey() { wipe(); }

void ObjectContentKey::wipe() noexcept {
  // Byte by byte through a volatile pointer, so the stores are neither dropped nor merged.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < kBytes; ++i) p[i] = 0;
}

}  // namespace norvobackup
