/*
 * Turns an operation's result into JSON text in layers, the outcome nested in the reply; keys
 * appear in the order assigned, because ordered_json keeps insertion order.
 */
#include "addons/outcome.h"

namespace km {

ordered_json install_outcome_to_json(const InstallOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["old_version"] = value_or_null(outcome.old_version);
  out["new_version"] = value_or_null(outcome.new_version);
  out["restart_needed"] = outcome.restart_needed;
  out["folders"] = outcome.folders;
  return out;
}

ordered_json install_reply_to_json(const InstallReply& reply) {
  ordered_json out = ordered_json::object();
  out["outcome"] = install_outcome_to_json(reply.outcome);
  out["changelog"] = value_or_null(reply.changelog);
  out["note"] = value_or_null(reply.note);
  return out;
}

std::string write_install_reply_json(const InstallReply& reply) {
  // With `replace`, invalid UTF-8 in any string becomes U+FFFD; the default strict handler would
  // throw and no reply would be produced.
  return install_reply_to_json(reply).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace km
