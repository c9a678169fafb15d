/*
 * Registers the JSON codecs of BackupType and the three manifest records under their type names
 * and requires every reference vector in the registry to pass.
 */
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvocore/backup/manifest.hpp"

namespace norvocore {
namespace {

using norvo::json_vectors::codec_for;

TEST(ManifestVectors, MatchReference) {
  norvo::json_vectors::Registry reg;
  reg.add("BackupObjectEntry", codec_for<BackupObjectEntry>());
  reg.add("BackupManifest", codec_for<BackupManifest>());
  reg.add("SignedBackupManifest", codec_for<SignedBackupManifest>());
  reg.add("BackupType", codec_for<BackupType>());
  norvo::json_vectors::expect_all_pass(reg);
}

}  // namespace
}  // namespace norvocore
