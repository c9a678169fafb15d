// What the engine benchmarks and the command benchmark share: the keys, target and job a backup
// run needs, made once, and the contents of the files they back up.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvo/base/secret.hpp"
#include "norvobackup/engine/backup.hpp"

namespace norvobackup::bench {

// `n` bytes that look random, the same for the same seed.
inline std::vector<std::uint8_t> content_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  randombytes_buf_deterministic(v.data(), v.size(), std::array<unsigned char, 32>{seed}.data());
  return v;
}

// A signing key, a random master key, and a local target and full backup job named `name`.
struct BenchWorld {
  explicit BenchWorld(std::string_view name = "bench")
      : signing_key(norvocore::SigningKey::generate()),
        master_key_id(norvocore::KeyId::create()),
        now(norvocore::Timestamp::now()),
        target(BackupTarget::create(norvocore::TenantId::create(), norvocore::WorkspaceId::create(),
                                    *norvocore::Slug::from(name), TargetType::LocalFilesystem,
                                    SecretRef::create(), master_key_id, now)),
        job(BackupJob::create(target.tenant_id, target.workspace_id, *norvocore::Slug::from(name),
                              target.id, norvocore::BackupType::Full,
                              norvocore::RetentionClass::Operational, now)) {
    randombytes_buf(master.expose_mut().data(), 32);
  }

  // The request of a run backing up `files`, with no predecessor.
  BackupRequest request(std::span<const InputFile> files) const {
    return {.job = job,
            .target = target,
            .files = files,
            .signing_key = signing_key,
            .master_key = master.expose(),
            .master_key_id = master_key_id,
            .product_id = *norvocore::ProductId::from("norvobackup"),
            .predecessor = std::nullopt,
            .now = now};
  }

  norvocore::SigningKey signing_key;
  norvo::SecretArray<32> master;
  norvocore::KeyId master_key_id;
  norvocore::Timestamp now;
  BackupTarget target;
  BackupJob job;
};

}  // namespace norvobackup::bench
