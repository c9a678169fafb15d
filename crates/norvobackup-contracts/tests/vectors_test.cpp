/*
 * Checks the backup records and their enums against the shared JSON reference vectors, through a
 * registry that names each type and the codec used for it.
 */
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/contracts/target.hpp"

namespace norvobackup {
namespace {

using norvo::json_vectors::codec_for;

TEST(BackupRecordVectors, MatchReference) {
  norvo::json_vectors::Registry reg;
  reg.add("BackupTarget", codec_for<BackupTarget>());
  reg.add("BackupJob", codec_for<BackupJob>());
  reg.add("BackupRun", codec_for<BackupRun>());
  reg.add("BackupSnapshot", codec_for<BackupSnapshot>());
  reg.add("StoredObject", codec_for<StoredObject>());
  reg.add("TargetType", codec_for<TargetType>());
  reg.add("TargetStatus", codec_for<TargetStatus>());
  reg.add("TargetHealth", codec_for<TargetHealth>());
  reg.add("BackupRunStatus", codec_for<BackupRunStatus>());
  // All registrations must come before this call, which checks everything added to reg.
  norvo::json_vectors::expect_all_pass(reg);
}

}  // namespace
}  // namespace norvobackup
