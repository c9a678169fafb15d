// The names the engine's interfaces share: the master key and the maps of recorded manifests,
// stored objects and payload digests that verification, restore and backup are handed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "norvobackup/contracts/object.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {

// The 32-byte master key that wraps every content key and path label.
using MasterKey = std::span<const std::uint8_t, 32>;

// The recorded signed manifests, by manifest id.
using ManifestMap = std::map<norvocore::BackupId, norvocore::SignedBackupManifest>;

// The stored objects gathered for a verification or a restore, by object id. An object whose
// file does not exist is simply left out.
using StoredObjectMap = std::map<norvocore::ObjectId, StoredObject>;

// Which digest of a stored payload ciphertext: the object's id and the hash algorithm of a
// manifest entry listing it. A manifest may list one object under both algorithms.
using PayloadDigestKey = std::pair<norvocore::ObjectId, norvocore::HashAlgorithm>;

// The digests of the stored payload ciphertexts gathered for a verification, one for each
// object and algorithm the manifest's entries name (LocalFilesystemAdapter::get_payload_digest
// reads one without holding the ciphertext). An object whose file does not exist is simply left
// out.
using PayloadDigestMap = std::map<PayloadDigestKey, PayloadDigest>;

}  // namespace norvobackup
