#include "addons/outcome.h"

namespace km {

namespace {
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}
}  // namespace

ordered_json install_outcome_to_json(const InstallOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["old_version"] = optional_text(outcome.old_version);
  out["new_version"] = optional_text(outcome.new_version);
  out["restart_needed"] = outcome.restart_needed;
  out["folders"] = outcome.folders;
  return out;
}

ordered_json install_reply_to_json(const InstallReply& reply) {
  ordered_json out = ordered_json::object();
  out["outcome"] = install_outcome_to_json(reply.outcome);
  out["changelog"] = optional_text(reply.changelog);
  out["note"] = optional_text(reply.note);
  return out;
}

std::string write_install_reply_json(const InstallReply& reply) {
  return install_reply_to_json(reply).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace km
