/*
 * Obtains the signed release manifest and decides whether it may be used. Control runs one way
 * through fetch_release_manifest: the source rules, the request, a capped read of the body, the
 * signature check, the candidate rules and last the identity check, and the first failure ends it.
 * No state is shared between calls; the only common data is the constant identity table. The order
 * matters, because the rules for candidates, files and versions read fields that mean something
 * only once the signature over them has been verified.
 */
#include "maintenance/release_manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <sodium.h>

#include "base/ascii_text.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/process_args.hpp"

namespace tessary::maintenance {

namespace {

// Used twice: as the budget of the request and as the longest wait for each single read of the
// body.
constexpr auto kFeedBudget = std::chrono::seconds(12);

// The order of rows is part of the logic: the first kRequiredIdentities rows are the mandatory
// ones, and this_platform_identity answers rows 3 and 4 by index. A row inserted before them
// shifts both meanings.
constexpr ReleaseIdentity kIdentities[] = {
    {"darwin", "arm64", "disk-image", "Tessary-mac-arm64.dmg"},
    {"windows", "x64", "installer", "Tessary-windows-x64-setup.exe"},
    {"windows", "x64", "portable", "Tessary-windows-x64.exe"},
    {"linux", "x64", "tar.zst", "Tessary-linux-x64.tar.zst"},
    {"linux", "arm64", "tar.zst", "Tessary-linux-arm64.tar.zst"},
};
// The identities every candidate list must cover; this platform's are optional beside them.
constexpr std::size_t kRequiredIdentities = 3;

// The length test also keeps out empty text, which the character search alone would accept.
// Upper-case digits are refused.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A missing or non-string member is decoded as if it were empty text. The exact size checks in
// open_release_envelope then refuse an empty key or signature.
Result<std::string> decode_base64_member(const nlohmann::json &object, std::string_view name) {
  const nlohmann::json *value = base::json_member(object, name);
  const std::string text = value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  auto decoded = base::decode_base64_strict(text);
  if (!decoded) return fail(kBase64Invalid);
  return std::move(*decoded);
}

// Needs both the argument and the marker file in the data root. With lstat a symbolic link in the
// marker's place does not count, even when it leads to a regular file.
bool explicit_isolated_run(const UpdateContext &context) {
  if (!platform::has_argument(context.arguments, "--pilot-root")) return false;
  struct stat info {};
  const std::string marker = (context.data_root / ".tsy-rust-pilot").string();
  return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string text_member(const nlohmann::json &object, std::string_view name) {
  return std::string(base::json_text_member(object, name));
}

Status check_candidate_files(const nlohmann::json &files, const std::string &source) {
  if (!files.is_array()) return fail(kCandidateFilesInvalid);
  // Between 3 and 5 entries: the required rows plus at most one for each Linux row.
  if (files.size() < kRequiredIdentities || files.size() > std::size(kIdentities))
    return fail(kCandidateFilesIncomplete);
  std::vector<std::string> names;
  for (const nlohmann::json &file : files) {
    const ReleaseIdentity *identity = nullptr;
    for (const ReleaseIdentity &candidate : kIdentities)
      if (file.is_object() && text_member(file, "platform") == candidate.platform &&
          text_member(file, "arch") == candidate.arch && text_member(file, "kind") == candidate.kind)
        identity = &candidate;
    // Also reached by an entry that is not an object, since it can match no row.
    if (identity == nullptr) return fail(kCandidateIdentityInvalid);
    const std::string name = text_member(file, "name");
    // Each row has its own file name, so a repeated name also means a repeated identity.
    if (name != identity->name || text_member(file, "url") != source + "/" + name ||
        std::find(names.begin(), names.end(), name) != names.end())
      return fail(kCandidateFileForeign);
    names.push_back(name);
  }
  // The count alone proves nothing: three entries with a Linux archive in place of the portable
  // build pass the size test and fail here.
  for (std::size_t i = 0; i < kRequiredIdentities; ++i)
    if (std::find(names.begin(), names.end(), kIdentities[i].name) == names.end())
      return fail(kCandidateFilesIncomplete);
  return ok_status();
}

Result<std::string> read_capped_body(net::HttpExchange &exchange) {
  std::string body;
  for (;;) {
    auto read = exchange.read(std::chrono::milliseconds(kFeedBudget));
    if (read.kind == net::HttpExchange::Read::end) return body;
    if (read.kind == net::HttpExchange::Read::failed) return fail(read.error);
    // A read that ran out its wait without data ends the fetch; there is no second try.
    if (read.kind == net::HttpExchange::Read::waiting) return fail(kFeedRequestFailed);
    // Compares with the room left instead of adding, so no sum can overflow. With 1,048,000 bytes
    // held, 576 remain: a piece of 576 is taken, one of 577 is refused before it is appended.
    if (read.bytes.size() > kMaxReleaseDocumentBytes - std::min(body.size(), kMaxReleaseDocumentBytes))
      return fail(kFeedTooLarge);
    body += read.bytes;
  }
}

}  // namespace

// Cuts one part per round at the next dot. "v1.2.3" gives {1, 2, 3}; "1.2" stops with index 2 and
// "1..3" has an empty part, so both give nothing. Leading zeros are accepted, so "1.02.3" equals
// "1.2.3".
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  ReleaseVersion version{};
  std::size_t index = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (index >= 3 || part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // A part above the 64-bit range, such as 18446744073709551616, is reported as an error here
    // rather than wrapped.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), version[index]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != 3) return std::nullopt;
  return version;
}

std::span<const ReleaseIdentity> release_identities() { return kIdentities; }

const ReleaseIdentity &this_platform_identity() {
#if defined(__aarch64__)
  return kIdentities[4];
#else
  return kIdentities[3];
#endif
}

// The signature covers the decoded payload bytes, not the JSON around them, so spacing and member
// order of the envelope do not matter. The key id only selects which key to try.
Result<nlohmann::json> open_release_envelope(std::string_view body, const nlohmann::json &trusted_keys) {
  auto envelope = base::try_parse_json(body);
  if (!envelope) return fail(kEnvelopeNotJson);
  const nlohmann::json *schema = base::json_member(*envelope, "schemaVersion");
  if (schema == nullptr || !schema->is_number() || *schema != 1 ||
      base::json_member_or_null(*envelope, "algorithm") != "Ed25519")
    return fail(kEnvelopeUntrusted);
  const nlohmann::json *keys = base::json_member(trusted_keys, "keys");
  if (keys == nullptr || !keys->is_array()) return fail(kKeyNotTrusted);
  const nlohmann::json key_id = base::json_member_or_null(*envelope, "keyId");
  const nlohmann::json *key = nullptr;
  for (const nlohmann::json &entry : *keys)
    if (entry.is_object() && base::json_member_or_null(entry, "id") == key_id) {
      // The first entry with the id decides; a later one with the same id is not tried, even when
      // verification fails.
      key = &entry;
      break;
    }
  if (key == nullptr) return fail(kKeyNotTrusted);
  TSY_ASSIGN_OR_RETURN(auto public_key, decode_base64_member(*key, "publicKey"));
  TSY_ASSIGN_OR_RETURN(auto payload, decode_base64_member(*envelope, "payload"));
  TSY_ASSIGN_OR_RETURN(auto signature, decode_base64_member(*envelope, "signature"));
  // The verify call takes the key as a bare pointer, so its length must be settled first.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || payload.size() > kMaxReleaseDocumentBytes)
    return fail(kSignatureDataInvalid);
  // sodium_init answers 1 when it has already run, so only a negative value is a failure. The
  // signature length is tested before the call that reads that many bytes.
  if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                  reinterpret_cast<const unsigned char *>(payload.data()), payload.size(),
                                  reinterpret_cast<const unsigned char *>(public_key.data())) != 0)
    return fail(kSignatureInvalid);
  auto manifest = base::try_parse_json(payload);
  if (!manifest) return fail(kManifestNotJson);
  return std::move(*manifest);
}

// Ties a candidate to its own folder in both directions: a manifest without a candidate is refused
// from the candidates path, and one with a candidate is refused from anywhere but the folder named
// after its commit.
Status check_candidate_rules(const nlohmann::json &manifest, std::string_view feed_base, const UpdateContext &context) {
  // A manifest that is not an object counts as having no candidate here; check_manifest_identity
  // refuses it afterwards.
  const nlohmann::json *candidate = manifest.is_object() ? base::json_member(manifest, "candidate") : nullptr;
  if (candidate == nullptr) {
    auto feed = net::parse_url_parts(feed_base);
    if (feed && base::lower_ascii(feed->host) == kDownloadHost && feed->path.starts_with("/candidates/"))
      return fail(kCandidateWithoutSource);
    return ok_status();
  }
  const std::string commit = candidate->is_object() ? text_member(*candidate, "commit") : std::string();
  const std::string source = std::string("https://") + kDownloadHost + "/candidates/" + commit;
  // Trailing slashes are dropped because the comparison with source is exact text.
  std::string base(feed_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // source was built from an unchecked commit; the test for 40 hex digits here keeps slashes and
  // other characters out of it before it is used for the file URLs.
  const bool accepted = explicit_isolated_run(context) && candidate->is_object() &&
                        base::json_member_or_null(*candidate, "schemaVersion") == 1 &&
                        base::json_member_or_null(*candidate, "only") == true && is_lower_hex(commit, 40) &&
                        is_lower_hex(text_member(*candidate, "sourceFingerprint"), 64) && base == source;
  if (!accepted) return fail(kCandidateOutsideSource);
  return check_candidate_files(base::json_member_or_null(manifest, "files"), source);
}

Status check_manifest_identity(const nlohmann::json &manifest) {
  if (!manifest.is_object()) return fail(kManifestMismatch);
  const nlohmann::json *schema = base::json_member(manifest, "schemaVersion");
  const nlohmann::json *version = base::json_member(manifest, "version");
  // The order of the tests matters: get_ref and get throw on a value that is not a string, so
  // is_string stands before them. Version "1.4.0" goes with tag "v1.4.0" and no other.
  const bool valid = schema != nullptr && schema->is_number() && *schema == 1 &&
                     base::json_member_or_null(manifest, "channel") == "release" && version != nullptr &&
                     version->is_string() && parse_release_version(version->get_ref<const std::string &>()) &&
                     base::json_member_or_null(manifest, "tag") == "v" + version->get<std::string>();
  if (!valid) return fail(kManifestMismatch);
  return ok_status();
}

Result<nlohmann::json> fetch_release_manifest(const UpdateContext &context) {
  const std::string base = update_feed_base();
  TSY_TRY(update_source_rules(base, context.arguments));
  net::HttpClientOptions options;
  // The size limit for this document is applied by read_capped_body, which reports it with its own
  // message.
  options.max_response_bytes = 0;
  TSY_ASSIGN_OR_RETURN(
      auto got, get_update_url(base + "/release.json", options, context.arguments, kFeedRequestFailed, kFeedBudget));
  const int status = got.exchange->status();
  if (status < 200 || status > 299) return fail(kFeedHttpStatus + std::to_string(status));
  // The address that finally answered can differ from the one requested, so it must meet the same
  // rules before its body is read.
  TSY_TRY(update_source_rules(got.final_url, context.arguments));
  TSY_ASSIGN_OR_RETURN(auto body, read_capped_body(*got.exchange));

  // Also the loopback feed of a self-test run must be signed: what it announces is run.
  TSY_ASSIGN_OR_RETURN(auto manifest, open_release_envelope(body, context.trusted_keys));
  // Judged by the configured feed base, not by the final address of the request.
  TSY_TRY(check_candidate_rules(manifest, base, context));
  TSY_TRY(check_manifest_identity(manifest));
  return manifest;
}

}  // namespace tessary::maintenance
