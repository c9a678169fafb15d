// The identifier types of the backup records. Each wraps one 128-bit UUID, is minted as a random
// version-4 UUID by `create`, written as 36 lower-case hyphenated characters and read from JSON
// like every core identifier. Only target and job identifiers are also parsed from command-line
// text (`from_str`), refusing with CoreError::InvalidIdentifier naming the type.
#pragma once

#include "norvocore/contracts/ids.hpp"

namespace norvobackup {

NORVOCORE_DEFINE_TEXT_ID(BackupTargetId);
NORVOCORE_DEFINE_TEXT_ID(BackupJobId);
NORVOCORE_DEFINE_ID(BackupRunId);
NORVOCORE_DEFINE_ID(VerificationResultId);
// A secret kept outside the records, such as the credentials of a target.
NORVOCORE_DEFINE_ID(SecretRef);
NORVOCORE_DEFINE_ID(RetentionPolicyId);
NORVOCORE_DEFINE_ID(RestoreRequestId);

}  // namespace norvobackup
