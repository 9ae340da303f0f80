/*
 * Converts an update job to compact JSON and back, as the exchange format between the application
 * and its helper. Rendering writes the fields as they are, while parsing checks the type of each
 * member it reads before using it. Parsing stops at the first failure and returns only the error,
 * so a caller does not see a half-filled job.
 */
#include "maintenance/update_job.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "maintenance/maintenance_messages.hpp"

namespace tessary::maintenance {

namespace {

// A missing member reads as null and therefore fails the same way as one that is not a string.
Result<std::string> text_of(const nlohmann::json &job, std::string_view name) {
  const nlohmann::json &value = base::json_member_or_null(job, name);
  if (!value.is_string()) return fail(kBadJob);
  return value.get<std::string>();
}

}  // namespace

std::string render_update_job(const UpdateJob &job) {
  // ordered_json keeps insertion order; the plain json type would sort the members by name.
  nlohmann::ordered_json out;
  out["target"] = job.target.string();
  out["staged"] = job.staged.string();
  out["helper"] = job.helper.string();
  out["root"] = job.root.string();
  out["version"] = job.version;
  out["old_version"] = job.old_version;
  out["parent_pid"] = job.parent_pid;
  out["restart_args"] = job.restart_args;
  return out.dump();
}

Result<UpdateJob> parse_update_job(std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto parsed, base::parse_json(text));
  if (!parsed.is_object()) return fail(kBadJob);
  UpdateJob job;
  // Pairs each member name with the field it fills, so one loop applies the same check to all of
  // them.
  for (auto [name, field] :
       {std::pair<const char *, std::string *>{"version", &job.version}, {"old_version", &job.old_version}}) {
    TSY_ASSIGN_OR_RETURN(auto value, text_of(parsed, name));
    *field = std::move(value);
  }
  for (auto [name, field] : {std::pair<const char *, std::filesystem::path *>{"target", &job.target},
                             {"staged", &job.staged},
                             {"helper", &job.helper},
                             {"root", &job.root}}) {
    TSY_ASSIGN_OR_RETURN(auto value, text_of(parsed, name));
    *field = std::move(value);
  }
  const nlohmann::json &pid = base::json_member_or_null(parsed, "parent_pid");
  // A negative or fractional number is not stored as unsigned and is refused. The range check must
  // precede the cast: 4294967295 passes, while 4294967296 would wrap to 0.
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > UINT32_MAX) return fail(kBadJob);
  job.parent_pid = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
  const nlohmann::json &args = base::json_member_or_null(parsed, "restart_args");
  if (!args.is_array()) return fail(kBadJob);
  // An empty array is valid and leaves the helper with no restart arguments; one element that is
  // not a string rejects the whole job.
  for (const nlohmann::json &arg : args) {
    if (!arg.is_string()) return fail(kBadJob);
    job.restart_args.push_back(arg.get<std::string>());
  }
  return job;
}

}  // namespace tessary::maintenance
