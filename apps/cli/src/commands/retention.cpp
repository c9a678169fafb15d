// `retention apply` and `retention release-hold`: the retention verdict and the legal hold of
// one snapshot. Deletion is a one-way mark on the snapshot; no data is removed.
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "commands/handlers.hpp"
#include "common/errors.hpp"
#include "norvobackup/engine/snapshot_retention.hpp"

namespace norvobackup::cli {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// `days` whole days in seconds, saturated to the range of a signed 64-bit count.
std::int64_t days_to_seconds(std::int64_t days) {
  // __builtin_mul_overflow returns true when the product does not fit. For example,
  // 106,751,991,167,301 days times 86,400 exceeds INT64_MAX, so the maximum is returned instead.
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &seconds)) {
    // kSecondsPerDay is positive, so the sign of `days` alone decides which end the result is
    // clamped to.
    return days < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return seconds;
}

}  // namespace

CommandResult handle(CommandContext& ctx, const RetentionApplyArgs& args, StateSession& session) {
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId id,
                         parse_id<norvocore::BackupId>(args.manifest));
  NORVO_ASSIGN_OR_RETURN(BackupSnapshot * found,
                         find_record(session.state().snapshots, id, "snapshot"));
  BackupSnapshot& snapshot = *found;
  // The hold is only ever set here, never cleared, and it is set before the evaluation so the
  // verdict already sees it.
  if (args.legal_hold) snapshot.legal_hold = true;

  // The verdict is taken at now plus the given number of days; a negative count moves that moment
  // into the past.
  const norvocore::Timestamp as_of =
      norvocore::Timestamp::now().saturating_add_seconds(days_to_seconds(args.as_of_days_from_now));
  const retention::RetentionEvaluation evaluation = retention::apply(snapshot, as_of);

  ctx.out << "retention for " << id << ": " << norvo::display_name(evaluation.action) << '\n';
  ctx.out << "  reason:  " << evaluation.reason << '\n';
  ctx.out << "  as-of:   " << as_of << '\n';
  // On an Expired verdict the snapshot has been marked deleted, and that mark is kept by the save
  // below.
  if (evaluation.action == RetentionActionKind::Expired) {
    ctx.out << "  snapshot is now deleted; restore will refuse it from this point on\n";
  }
  // The state is saved only after every line has been printed; if the save fails, its error is
  // returned.
  NORVO_TRY(session.save());
  return Exit{0};
}

// Before anything else, even before the state is loaded.
norvo::Result<void, std::string> check_arguments(const ReleaseHoldArgs& args) {
  // Without --confirm the command fails with this message, and nothing is loaded or changed.
  if (args.confirm) return {};
  return norvo::fail(std::string(
      "releasing a legal hold requires --confirm: this removes a compliance/legal protection "
      "from a snapshot and must not happen without an explicit, deliberate yes"));
}

CommandResult handle(CommandContext& ctx, const ReleaseHoldArgs& args, StateSession& session) {
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId id,
                         parse_id<norvocore::BackupId>(args.manifest));
  NORVO_ASSIGN_OR_RETURN(BackupSnapshot * found,
                         find_record(session.state().snapshots, id, "snapshot"));
  BackupSnapshot& snapshot = *found;
  // A deleted snapshot is refused before any change is made, so nothing is saved.
  if (snapshot.deleted_at) {
    return norvo::fail(
        std::string("cannot release a legal hold on a snapshot that has already been deleted"));
  }
  snapshot.legal_hold = false;
  ctx.out << "legal hold released for " << id << '\n';
  // The flag is printed as it stands after the change, so this line always shows false.
  ctx.out << "  legal_hold: " << (snapshot.legal_hold ? "true" : "false") << '\n';
  NORVO_TRY(session.save());
  return Exit{0};
}

}  // namespace norvobackup::cli
