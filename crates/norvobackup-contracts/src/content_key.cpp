/*
 * Makes object content keys from fresh random bytes or from a caller's buffer, and moves them so
 * the bytes stay in one place: a buffer taken over and a key moved from are both left zeroed.
 */
#include "norvobackup/contracts/object.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup {

ObjectContentKey ObjectContentKey::generate() {
  ObjectContentKey key;
  norvocore::fill_random_or_exit(key.bytes_.expose_mut(), norvocore::kKeyRandomFailure);
  return key;
}

ObjectContentKey ObjectContentKey::take_over(std::span<std::uint8_t, kBytes> bytes) noexcept {
  ObjectContentKey key;
  const std::span<std::uint8_t, kBytes> own = key.bytes_.expose_mut();
  for (std::size_t i = 0; i < kBytes; ++i) own[i] = bytes[i];
  // Runs only after every byte has been copied, so the key is complete before its source is
  // cleared.
  norvo::secure_wipe(bytes.data(), bytes.size());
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
