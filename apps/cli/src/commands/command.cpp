/*
 * Turns a failed write of a command's report into an error message. flush_output flushes the
 * stream and prefers the OS error kept by a descriptor buffer, falling back to the bad bit.
 * flush_report wraps that as a handler failure.
 */
#include "commands/command.hpp"

#include <ostream>

#include "norvo/os/descriptor_stream.hpp"

namespace norvobackup::cli {

std::optional<norvo::os::OsError> flush_output(std::ostream& out) {
  out.flush();
  // The buffer's own recorded failure is checked before the bad bit, so the message can name the
  // OS error.
  if (const auto* buffer = dynamic_cast<const norvo::os::DescriptorStreamBuf*>(out.rdbuf())) {
    if (buffer->failure()) return buffer->failure();
  }
  if (out.bad()) return norvo::os::OsError::custom("the output stream refused the text");
  return std::nullopt;
}

std::string failed_to_write_output(const norvo::os::OsError& error) {
  return "failed to write standard output: " + error.message();
}

norvo::Result<void, std::string> flush_report(CommandContext& ctx) {
  if (const auto failure = flush_output(ctx.out)) {
    return norvo::fail(failed_to_write_output(*failure));
  }
  return {};
}

}  // namespace norvobackup::cli
