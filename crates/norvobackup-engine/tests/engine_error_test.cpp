/*
 * Checks that each EngineError factory renders a fixed message. The message embeds the subject id
 * as UUID text where it names one. A wrapped CoreError cause is kept but never shown in the
 * message. The first suite is table-driven: each MessageCase builds an error and gives the exact
 * text wanted, and the case names become the test names. The last test shows that a cause's own
 * text is left out of message() while cause() still returns it.
 */
#include "norvobackup/engine/engine_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvobackup {
namespace {

// One row of the table: a name used for both the test name and printing, the error under test, and
// the exact message expected.
struct MessageCase {
  std::string_view name;
  EngineError error;
  std::string want;
  // With PrintTo, gtest prints only the case name instead of dumping the whole struct when a case
  // fails.
  friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

// The same UUID, parsed and as text, so expected messages can be built by concatenation. The parse
// result is dereferenced, so the literal must stay a valid UUID.
const norvocore::Uuid kUuid = *norvocore::Uuid::parse("0123abcd-4567-489a-bcde-f0123456789a");
const std::string kText = "0123abcd-4567-489a-bcde-f0123456789a";

class EngineErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EngineErrorMessageTest, RendersItsTemplate) {
  EXPECT_EQ(GetParam().error.message(), GetParam().want);
}

using norvocore::policy::Decision;

// The last argument turns each case's name into its test name. Names must therefore stay unique
// and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EngineErrorMessageTest,
    ::testing::Values(
        MessageCase{"TargetDisabled", EngineError::target_disabled(BackupTargetId(kUuid)),
                    "target " + kText + " is disabled and cannot run backups"},
        MessageCase{"JobDisabled", EngineError::job_disabled(BackupJobId(kUuid)),
                    "job " + kText + " is disabled"},
        MessageCase{"ObjectBuildFailed",
                    EngineError::object_build_failed(norvocore::CoreError::encryption()),
                    "failed to build the encrypted object for this backup"},
        MessageCase{"ManifestFailed",
                    EngineError::manifest_failed(norvocore::CoreError::validation("x")),
                    "failed to build or sign the backup manifest"},
        MessageCase{
            "RunTransitionRefused",
            EngineError::run_transition_refused(BackupRunId(kUuid), BackupRunStatus::Failed),
            "run state transition refused"},
        MessageCase{"ManifestVerificationFailed",
                    EngineError::manifest_verification_failed(
                        norvocore::CoreError::signature_verification()),
                    "backup manifest failed verification"},
        MessageCase{"ObjectMissing", EngineError::object_missing(norvocore::ObjectId(kUuid)),
                    "object " + kText + " is missing from the target"},
        MessageCase{"IntegrityFailed", EngineError::integrity_failed(norvocore::ObjectId(kUuid)),
                    "object " + kText +
                        " failed integrity verification: stored ciphertext does not match its "
                        "manifest entry"},
        MessageCase{"KeyNotProven", EngineError::key_not_proven(norvocore::ObjectId(kUuid)),
                    "key material supplied for restore does not unlock object " + kText +
                        ": key possession not proven"},
        MessageCase{
            "SnapshotDeleted", EngineError::snapshot_deleted(norvocore::BackupId(kUuid)),
            "restore of snapshot " + kText + " refused: it has been deleted under retention"},
        MessageCase{"PolicyRefusedDeny", EngineError::policy_refused(Decision::Deny),
                    "restore refused: policy decision Deny does not permit this action"},
        MessageCase{"PolicyRefusedRequireApproval",
                    EngineError::policy_refused(Decision::RequireApproval),
                    "restore refused: policy decision RequireApproval does not permit this "
                    "action"},
        MessageCase{"InPlaceNeedsAllow", EngineError::in_place_needs_allow(),
                    "in-place restore refused: requires an explicit Allow decision, not merely "
                    "a passing one"},
        MessageCase{"ChainBroken", EngineError::chain_broken(norvocore::BackupId(kUuid)),
                    "backup chain is broken: manifest " + kText +
                        " is referenced as a predecessor but is not available"},
        MessageCase{"ChainCycle", EngineError::chain_cycle(norvocore::BackupId(kUuid)),
                    "backup chain contains a cycle at manifest " + kText +
                        "; refusing rather than guessing where it ends"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The cause's text mentions a predecessor, but the rendered message must not. Only the cause's
// kind stays reachable, through cause().
TEST(EngineErrorTest, KeepsTheCauseWithoutShowingIt) {
  EngineError e = EngineError::manifest_failed(norvocore::CoreError::validation(
      "Incremental backup requires a predecessor; without one it can never be restored"));
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->kind(), norvocore::CoreError::Kind::Validation);
  // npos means the word never appears, so the cause's text does not leak into message().
  EXPECT_EQ(e.message().find("predecessor"), std::string::npos);
}

}  // namespace
}  // namespace norvobackup
