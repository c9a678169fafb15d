// The plainest straight-line code for what the engine and the storage target do to one object:
// the same bytes sealed, hashed, written as JSON digits and flushed twice, or read back, parsed,
// hashed and opened. The benchmarks run these beside the real calls as a floor.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace norvobackup::bench {

struct FloorObject {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::uint8_t digest[32];
};

// Seals `plaintext` under `key` with a fixed short associated data and hashes the ciphertext.
FloorObject floor_seal(std::span<const std::uint8_t> plaintext, const std::uint8_t* key);

// Writes `{"ciphertext":[…]}` through a temporary file into `path`: write, flush, rename, flush
// of the directory.
void floor_store(const std::filesystem::path& dir, const std::string& name,
                 const FloorObject& object);

// Reads `path` whole and parses the digits of its ciphertext array, then hashes them.
FloorObject floor_load(const std::filesystem::path& path);

// Opens the loaded ciphertext with the nonce of `sealed`; returns the plaintext size.
std::size_t floor_open(const FloorObject& loaded, const std::vector<std::uint8_t>& nonce,
                       const std::uint8_t* key, std::vector<std::uint8_t>& plaintext);

}  // namespace norvobackup::bench
