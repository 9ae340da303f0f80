/*
 * Carries a reset job between its JSON file and ResetJob, checks it against the disk, and supplies
 * the stamps and file primitives those checks rest on. read_reset_job proves only that the text
 * has the right shape; validate_reset_job then compares the job with the file system, so a job
 * passes through them in that order. Stamps tie plan and disk together: a path yields an equal
 * stamp again only while it names the same inode and, for a file, the same bytes. The record
 * beside the root is derived from the job alone, so its text can be rebuilt at any stage and
 * compared before removal.
 */
#include "store/reset_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "base/utf8_text.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kJobInvalid = kResetJobInvalid;
constexpr std::uintmax_t kStampLimit = 134217728;  // 128 MiB, inclusive
// The counts are enforced by validate_reset_job, not by the parser: a job with 10001 moves still
// parses and is refused afterwards.
constexpr std::size_t kMaxMoves = 10000;
constexpr std::size_t kMaxClientFiles = 4;
constexpr std::size_t kMaxRelaunchArgs = 100;

// Reads the members of one object; the first problem is kept and every later read
// answers a default, so a record reads as a straight list of fields.
class Fields {
 public:
  // Keeps a reference to the object, so the JSON value has to outlive the reader. A value that is
  // no object is noted here first, so the missing-key faults that follow from it do not replace
  // this one.
  Fields(const json &object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fault("不是对象");
  }
  const json *required(const char *key) {
    const json *value = base::json_member(object_, key);
    if (value == nullptr) fault(std::string("缺少 ") + key);
    return value;
  }
  std::string text(const char *key) {
    const json *value = required(key);
    if (value == nullptr) return {};
    // The comma operator records the fault and then yields the default as the return value; the
    // same form is used in flag and number.
    if (!value->is_string()) return fault(std::string(key) + " 不是文本"), std::string();
    return value->get<std::string>();
  }
  // Passing a fallback makes the key optional: when absent it gives the fallback, but a present
  // value of another type is still a fault.
  bool flag(const char *key, std::optional<bool> fallback = std::nullopt) {
    const json *value = fallback ? base::json_member(object_, key) : required(key);
    if (value == nullptr) return fallback.value_or(false);
    if (!value->is_boolean()) return fault(std::string(key) + " 不是布尔值"), false;
    return value->get<bool>();
  }
  std::uint32_t number(const char *key, bool optional = false) {
    const json *value = optional ? base::json_member(object_, key) : required(key);
    if (value == nullptr) return 0;
    auto number = base::json_unsigned(value);
    // 4294967295 passes; 4294967296 has to be refused here, because the cast below would turn it
    // into 0.
    if (!number || *number > UINT32_MAX) return fault(std::string(key) + " 不是 32 位无符号数"), 0;
    return static_cast<std::uint32_t>(*number);
  }
  void fault(const std::string &why) {
    if (!error_) error_ = "重置任务格式无效：" + where_ + why;
  }
  const std::optional<std::string> &error() const { return error_; }

 private:
  const json &object_;
  std::string where_;
  std::optional<std::string> error_;
};

ResetStamp read_stamp(const json *value, Fields &outer, const std::string &where) {
  ResetStamp stamp;
  // A null pointer means that required() in the caller has already noted the missing key, so no
  // second fault is raised.
  if (value == nullptr) return stamp;
  Fields fields(*value, where);
  stamp.identity = fields.text("identity");
  stamp.directory = fields.flag("directory");
  // An absent or null digest leaves the field empty, as it is for a directory. A present one must
  // be 64 lower-case hex digits: stamps are compared as text, so a second spelling of the same
  // digest would count as a change.
  const json *sha = base::json_member(*value, "sha256");
  if (sha != nullptr && !sha->is_null()) {
    // The type test has to come first, since get_ref throws when the value is not a string.
    bool hex = sha->is_string() && sha->get_ref<const std::string &>().size() == 64;
    if (hex)
      for (char c : sha->get_ref<const std::string &>())
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex)
      fields.fault("sha256 无效");
    else
      stamp.sha256 = sha->get<std::string>();
  }
  // The inner reader ends with this function, so its first fault is handed to the outer one or it
  // would be lost.
  if (fields.error()) outer.fault(where + " " + *fields.error());
  return stamp;
}

// Takes exactly count digits in either case, unlike the digest check in read_stamp; it serves for
// the name of the backup directory.
bool is_hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The path text of a job or record: paths are stored as their UTF-8 text.
std::string path_text(const fs::path &path) { return path.string(); }

nlohmann::ordered_json stamp_json(const ResetStamp &stamp) {
  nlohmann::ordered_json value = {{"identity", stamp.identity}, {"directory", stamp.directory}};
  // A directory gets an explicit null, so the key is present in every stamp; read_stamp reads null
  // as no digest.
  value["sha256"] = stamp.sha256 ? nlohmann::ordered_json(*stamp.sha256) : nlohmann::ordered_json(nullptr);
  return value;
}

// Every text the job will hold, so that one that is not UTF-8 is caught before the dump.
std::vector<std::string> job_texts(const ResetJob &job) {
  std::vector<std::string> texts = {path_text(job.root), path_text(job.backup), job.executable, job.stage};
  for (const ResetMove &move : job.moves) {
    texts.push_back(path_text(move.source));
    texts.push_back(path_text(move.destination));
  }
  for (const auto &[path, stamp] : job.client_files) texts.push_back(path_text(path));
  texts.insert(texts.end(), job.relaunch_args.begin(), job.relaunch_args.end());
  return texts;
}

}  // namespace

// Broken JSON and repeated keys end the read at once. Problems of type or missing fields are
// gathered in the reader while the job is filled with defaults, and the half-filled job is dropped
// at the end if there was one.
Result<ResetJob> read_reset_job(std::string_view text) {
  auto parsed = base::parse_json_noting_repeated_keys(text);
  if (!parsed) return fail(kResetJobNotJson);
  if (!parsed->repeated_keys.empty()) return fail(kResetJobDuplicateField);
  const json &doc = parsed->value;
  Fields fields(doc, "");
  ResetJob job;
  job.version = fields.number("version");
  job.root = fields.text("root");
  job.backup = fields.text("backup");
  job.manager_pid = fields.number("manager_pid");
  job.isolated = fields.flag("isolated");
  job.root_identity = read_stamp(fields.required("root_identity"), fields, "root_identity");
  if (const json *moves = fields.required("moves")) {
    if (!moves->is_array())
      fields.fault("moves 不是数组");
    else
      for (const json &item : *moves) {
        // Each move has a reader of its own. The entry is stored even when faulty, because the
        // fault passed outward already condemns the whole job.
        Fields move(item, "moves ");
        // Braced initialisers run left to right, so when both paths are missing the fault kept is
        // the one for source.
        ResetMove entry{move.text("source"), move.text("destination"), {}};
        entry.stamp = read_stamp(move.required("stamp"), move, "stamp");
        if (move.error()) fields.fault(*move.error());
        job.moves.push_back(std::move(entry));
      }
  }
  if (const json *files = fields.required("client_files")) {
    if (!files->is_array())
      fields.fault("client_files 不是数组");
    else
      for (const json &item : *files) {
        // A client file is a two-element array of path and stamp. The size test guards the
        // indexing: reading past the end of a const JSON array is undefined.
        if (!item.is_array() || item.size() != 2 || !item[0].is_string()) {
          fields.fault("client_files 元素无效");
          continue;
        }
        job.client_files.emplace_back(item[0].get<std::string>(), read_stamp(&item[1], fields, "client_files"));
      }
  }
  job.executable = fields.text("executable");
  if (const json *args = fields.required("relaunch_args")) {
    if (!args->is_array())
      fields.fault("relaunch_args 不是数组");
    else
      for (const json &item : *args) {
        if (!item.is_string())
          fields.fault("relaunch_args 元素不是文本");
        else
          job.relaunch_args.push_back(item.get<std::string>());
      }
  }
  job.relaunch = fields.flag("relaunch");
  job.stage = fields.text("stage");
  // worker_pid, test_pause and clear_browser_stores may be missing and then read as 0, false and
  // false; the other typed fields are required.
  job.worker_pid = fields.number("worker_pid", true);
  job.test_pause = fields.flag("test_pause", false);
  job.result = base::json_member_or_null(doc, "result");
  job.clear_browser_stores = fields.flag("clear_browser_stores", false);
  if (fields.error()) return fail(*fields.error());
  return job;
}

fs::path reset_job_path(const fs::path &backup) { return backup / "job.json"; }

Status write_reset_job(const ResetJob &job) {
  // The dump below replaces invalid bytes instead of failing, so a path that is not UTF-8 would be
  // stored changed and would name another file when read back.
  for (const std::string &text : job_texts(job))
    if (!base::is_valid_utf8(text)) return fail(kResetJobPathNotUtf8);
  using ordered = nlohmann::ordered_json;
  ordered moves = ordered::array();
  for (const ResetMove &move : job.moves)
    moves.push_back(ordered{{"source", path_text(move.source)},
                            {"destination", path_text(move.destination)},
                            {"stamp", stamp_json(move.stamp)}});
  ordered client_files = ordered::array();
  // Written as the [path, stamp] pair that read_reset_job expects, not as an object like the
  // moves.
  for (const auto &[path, stamp] : job.client_files)
    client_files.push_back(ordered::array({ordered(path_text(path)), stamp_json(stamp)}));
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the file.
  ordered doc = ordered::object();
  doc["version"] = job.version;
  doc["root"] = path_text(job.root);
  doc["backup"] = path_text(job.backup);
  doc["manager_pid"] = job.manager_pid;
  doc["isolated"] = job.isolated;
  doc["root_identity"] = stamp_json(job.root_identity);
  doc["moves"] = std::move(moves);
  doc["client_files"] = std::move(client_files);
  doc["executable"] = job.executable;
  doc["relaunch_args"] = job.relaunch_args;
  doc["relaunch"] = job.relaunch;
  doc["stage"] = job.stage;
  doc["worker_pid"] = job.worker_pid;
  doc["test_pause"] = job.test_pause;
  // Kept as it was read or built: its members stay in their sorted order.
  doc["result"] = ordered::parse(base::wire_json(job.result), nullptr, false);
  doc["clear_browser_stores"] = job.clear_browser_stores;
  return replace_file_atomically(reset_job_path(job.backup),
                                 doc.dump(2, ' ', false, ordered::error_handler_t::replace));
}

Result<fs::path> reset_record_path(const fs::path &root) {
  // The record sits next to the root, so a bare name such as "data", which has no parent, and "/"
  // itself are refused.
  const fs::path parent = root.parent_path();
  if (parent.empty() || root == root.root_path()) return fail(kResetRootRefused);
  // The whole path text is hashed as given, so /srv/data and /srv/other get different records in
  // /srv. Nothing is normalised: another spelling of the same directory leads to another record
  // name.
  const std::string digest = base::sha256_hex(path_text(root));
  return parent / (".tessary-reset-" + digest.substr(0, 24) + ".json");
}

// Depends on root and backup alone; changes of stage or worker leave the text as it was, so a
// record written early still matches at the end.
std::string reset_record_text(const ResetJob &job) {
  // Sorted keys, compact: exactly what nlohmann writes for this object.
  json record = {{"job", path_text(reset_job_path(job.backup))}, {"root", path_text(job.root)}, {"version", 1}};
  return base::wire_json(record);
}

Status remove_reset_record(const ResetJob &job) {
  TSY_ASSIGN_OR_RETURN(auto path, reset_record_path(job.root));
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(path));
  // An absent record fails as well, so removing it a second time is reported and not taken as
  // success.
  if (!text.has_value() || *text != reset_record_text(job)) return fail(kResetRecordChanged);
  if (::unlink(path.c_str()) != 0) return platform::os_error(errno);
  return ok_status();
}

Status check_reset_dir(const fs::path &path) {
  if (!path.is_absolute()) return fail(kResetDirNotAbsolute);
  // The test goes by the parts of the text: /srv/a/../b is refused even where it names an existing
  // directory.
  for (const auto &part : path)
    if (part == "..") return fail(kResetDirNotAbsolute);
  auto canonical = path_is_canonical(path);
  std::error_code ec;
  // symlink_status does not follow a final link, so a link to a directory does not pass as one.
  // The error code needs no look of its own: a failed query gives a status that is no directory.
  if (!canonical.ok() || !*canonical || !fs::is_directory(fs::symlink_status(path, ec))) return fail(kResetDirLinked);
  return ok_status();
}

Result<ResetStamp> stamp_path(const fs::path &path) {
  struct stat st {};
  // lstat describes a link itself, so a symbolic link put in place of a planned entry is refused
  // by the type check below.
  if (::lstat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(kResetPathTypeChanged);
  ResetStamp stamp;
  // Device 2049 and inode 131 give "2049:131". The device is narrowed to a signed 32-bit number,
  // so 4294967295 would print as -1; this text form is stored in jobs and compared as it stands,
  // so it has to stay the same.
  stamp.identity = std::to_string(static_cast<std::int32_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
  // A directory is known by its inode alone: entries added or removed inside it do not change the
  // stamp.
  if (S_ISDIR(st.st_mode)) {
    stamp.directory = true;
    return stamp;
  }
  // Tested before the read, because the whole file is loaded into memory to be hashed.
  if (static_cast<std::uintmax_t>(st.st_size) > kStampLimit) return fail(kResetFileTooLarge);
  TSY_ASSIGN_OR_RETURN(auto bytes, platform::read_bytes_nofollow(path));
  stamp.sha256 = base::sha256_hex(bytes);
  return stamp;
}

Result<bool> path_present(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return platform::os_error(errno);
}

Status rename_exclusive(const fs::path &from, const fs::path &to) { return platform::rename_no_replace(from, to); }

Status create_private_dir(const fs::path &path) {
  if (::mkdir(path.c_str(), 0777) != 0) return platform::os_error(errno);
  if (::chmod(path.c_str(), 0700) != 0) return platform::os_error(errno);
  return ok_status();
}

// Changes nothing on disk and stops at the first failure. It covers the root, the backup and the
// paths of the moves; the stamps of moves and client files are not compared here, so success does
// not mean those entries are unchanged.
Status validate_reset_job(const ResetJob &job) {
  // empty() has to stand before front(), which is undefined on an empty string.
  if (job.version != 1 || job.manager_pid == 0 || job.executable.empty() || job.executable.front() != '/' ||
      job.relaunch_args.size() > kMaxRelaunchArgs)
    return fail(kJobInvalid);
  TSY_TRY(check_reset_dir(job.root));
  TSY_TRY(check_reset_dir(job.backup));
  const std::string backup_name = job.backup.filename().string();
  const std::string_view prefix = kResetBackupPrefix;
  // The backup must be a direct sibling of the root: for /srv/data, /srv/tessary-reset-backup-
  // followed by 32 hex digits. The prefix test also protects substr, which throws when the name is
  // shorter than the prefix.
  if (job.backup.parent_path() != job.root.parent_path() || !backup_name.starts_with(prefix) ||
      !is_hex_digits(std::string_view(backup_name).substr(prefix.size()), 32))
    return fail(kResetBackupMismatch);
  TSY_ASSIGN_OR_RETURN(auto marker, read_state_file(job.root / ".tsy-rust-pilot"));
  if (!marker.has_value() || *marker != "isolated-rust-pilot-v1\n") return fail(kResetRootChanged);
  // The stamp tells a directory recreated at the same path from the planned one, since its inode
  // or device differs.
  TSY_ASSIGN_OR_RETURN(auto root_stamp, stamp_path(job.root));
  if (!(root_stamp == job.root_identity)) return fail(kResetRootChanged);
  // Bounds the work before the loop, which queries the file system for every move.
  if (job.moves.size() > kMaxMoves || job.client_files.size() > kMaxClientFiles) return fail(kResetJobTooLarge);
  for (const ResetMove &move : job.moves) {
    const fs::path source_parent = move.source.parent_path();
    // A bare name has an empty parent, and "/" is its own parent; neither names an entry inside a
    // directory.
    if (source_parent.empty() || move.source == source_parent) return fail(kResetSourceInvalid);
    TSY_TRY(check_reset_dir(source_parent));
    const fs::path target_parent = move.destination.parent_path();
    if (target_parent.empty() || move.destination == target_parent) return fail(kResetBackupTargetInvalid);
    TSY_TRY(check_reset_dir(target_parent));
    // A destination outside the backup is accepted only directly inside a directory whose name
    // starts with the dotted archive prefix; the rest of that name is not examined.
    if (!base::path_lies_under(move.destination, job.backup) &&
        !target_parent.filename().string().starts_with(kResetArchivePrefix))
      return fail(kResetTargetNotInBackup);
    // With root /srv/data, a source of /srv/data or /srv would carry the root away, and one above
    // the backup would take the job file with it. /srv/data/x is allowed.
    if (base::path_is_at_or_under(job.root, move.source) || base::path_is_at_or_under(job.backup, move.source))
      return fail(kResetSourceCoversRecovery);
  }
  return ok_status();
}

}  // namespace tessary::store
