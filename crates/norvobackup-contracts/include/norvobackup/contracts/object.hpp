// Stored objects and content keys. A stored object is one encrypted object in the form in which
// a target holds it: its reference, its payload sealed under its own content key, and that key
// sealed under the master key. It is the body of an object file (compact JSON) and the form in
// which the state file keeps the objects of the other target kinds (pretty JSON).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "norvo/base/secret.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/object/object.hpp"

namespace norvobackup {

struct StoredObject {
  norvocore::ObjectReference object_reference;
  norvocore::EncryptedEnvelope payload;
  norvocore::EncryptedEnvelope wrapped_content_key;

  static constexpr std::string_view json_name = "StoredObject";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("object_reference", &StoredObject::object_reference),
        norvo::json::field("payload", &StoredObject::payload),
        norvo::json::field("wrapped_content_key", &StoredObject::wrapped_content_key),
    };
  }

  friend bool operator==(const StoredObject&, const StoredObject&) = default;
};

// What checking a stored object against its manifest entry needs of its payload ciphertext: its
// length and its hash under the algorithm the entry names. Lets a target hash the ciphertext as
// it reads it instead of holding it.
struct PayloadDigest {
  std::uint64_t size = 0;
  norvocore::ContentHash hash;

  friend bool operator==(const PayloadDigest&, const PayloadDigest&) = default;
};

// The key of one object's content: 32 random bytes. When the key is released, on every path,
// each byte is overwritten with zero, first to last, through volatile writes the compiler may
// neither remove nor merge; only then is its memory given up. Not copyable, so no stray copy
// outlives the wipe.
class ObjectContentKey {
 public:
  static constexpr std::size_t kBytes = 32;

  // A key from the operating system's random source; if that fails the process ends with
  // "Error: {}".
  static ObjectContentKey generate();
  // A key of the 32 bytes at `bytes`, taken over: they are overwritten with zeros where they
  // were, so the key is their one holder. For a key drawn from the random source together with
  // other random bytes in one call, and for a key unwrapped from its envelope.
  static ObjectContentKey take_over(std::span<std::uint8_t, kBytes> bytes) noexcept;

  ObjectContentKey(const ObjectContentKey&) = delete;
  ObjectContentKey& operator=(const ObjectContentKey&) = delete;
  // Moving leaves the source zeroed; the bytes wipe themselves when the key goes away.
  ObjectContentKey(ObjectContentKey&& other) noexcept;
  ObjectContentKey& operator=(ObjectContentKey&& other) noexcept;
  ~ObjectContentKey() = default;

  // The one searchable way to reach the key bytes, to seal with them.
  std::span<const std::uint8_t, kBytes> expose() const noexcept { return bytes_.expose(); }

 private:
  ObjectContentKey() noexcept = default;

  norvo::SecretArray<kBytes> bytes_;
};

}  // namespace norvobackup
