#include "store/credential_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/child_process.hpp"
#include "platform/random.hpp"
#include "platform/secret_service.hpp"
#include "store/credential_store.hpp"
#include "store/secret_items.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSelfTestKeyBytes = 32;
constexpr std::string_view kIdPrefix = "self-test-";
constexpr const char *kBadKeyLength = "自检密钥长度无效";
constexpr const char *kNotCleaned = "无法清理自检条目，请解锁钥匙串后重试";

bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string proof_of(std::string_view key, std::string_view challenge) {
  std::string material(key);
  material.append(challenge);
  return base::sha256_hex(material);
}

// Not found counts as cleaned: a cleanup may follow one that already removed the item.
Status delete_self_test_item(std::string_view id) {
  auto deleted = delete_secret_item(kVaultKeyService, id);
  if (!deleted.ok()) return fail(kNotCleaned);
  return {};
}

Status run_cleanup(const fs::path &data_root, std::string_view id,
                   const std::function<void(std::string_view)> &print) {
  if (!is_self_test_id(id)) return fail("只允许清理独立自检条目，未访问已有凭据");
  TSY_TRY(delete_self_test_item(id));
  TSY_TRY(confirm_self_test_item_absent(data_root, id));
  print(base::wire_json({{"cleaned", true}, {"missingAfterDelete", true}}));
  return {};
}

Status run_self_test(const fs::path &data_root, const fs::path &program,
                     const std::function<void(std::string_view)> &print) {
  auto seed = platform::random_bytes(16);
  if (!seed.ok()) return fail("系统随机数不可用");
  const std::string id = std::string(kIdPrefix) + base::hex_encode(*seed);
  print(base::wire_json({{"event", "credential-probe"}, {"probeId", id}}));
  TSY_TRY(confirm_self_test_item_absent(data_root, id));

  TSY_ASSIGN_OR_RETURN(auto key, keychain_vault_key_default(data_root, id, true));
  if (key.size() != kSelfTestKeyBytes) return fail(kBadKeyLength);
  const std::string challenge = base::sha256_hex(*seed);
  const std::string expected = proof_of(key, challenge);

  TSY_ASSIGN_OR_RETURN(auto here, run_keychain_self_test_probe(data_root, id, challenge));
  if (here != expected) return fail("写入后的安全存储密钥校验不一致");

  if (program.empty()) return fail("无法定位安全存储自检程序");
  TSY_ASSIGN_OR_RETURN(auto output, run_keychain_self_test(program, id, challenge));
  auto answer = base::try_parse_json(output);
  if (!answer || !answer->is_object()) return fail("安全存储子进程返回无效结果");
  if (base::json_text_member(*answer, "proof") != expected) return fail("跨进程安全存储校验不一致");

  TSY_TRY(delete_self_test_item(id));
  TSY_TRY(confirm_self_test_item_absent(data_root, id));
  print(base::wire_json({{"crossProcessRead", true},
                         {"delete", true},
                         {"existingAccountsAccessed", false},
                         {"missingAfterDelete", true},
                         {"passed", true},
                         {"platform", "macos-keychain"},
                         {"syntheticOnly", true},
                         {"write", true}}));
  return {};
}

}  // namespace

bool is_self_test_id(std::string_view text) {
  return text.starts_with(kIdPrefix) && is_hex_of_length(text.substr(kIdPrefix.size()), 32);
}

Result<std::string> run_keychain_self_test_probe(const fs::path &data_root, std::string_view id,
                                                 std::string_view challenge) {
  if (!is_self_test_id(id) || !is_hex_of_length(challenge, 64))
    return fail("只允许随机独立自检条目和挑战值，未访问安全存储");
  TSY_ASSIGN_OR_RETURN(auto key, keychain_vault_key_default(data_root, id, false));
  if (key.size() != kSelfTestKeyBytes) return fail(kBadKeyLength);
  return proof_of(key, challenge);
}

Status confirm_self_test_item_absent(const fs::path &data_root, std::string_view id) {
  auto item = read_secret_item(data_root, kVaultKeyService, id);
  if (!item.ok()) return fail("无法确认自检条目状态，请解锁钥匙串后重试");
  if (item->has_value()) return fail("自检条目仍存在，未操作已有账号");
  return {};
}

Result<std::string> run_keychain_self_test(const fs::path &program, std::string_view id,
                                           std::string_view challenge) {
  platform::ChildSpec spec;
  spec.argv = {program.string(), "--credential-store-diagnostic", "probe", "--probe-id", std::string(id),
               "--probe-challenge", std::string(challenge)};
  spec.timeout = kSelfTestChildLimit;
  spec.output_limit = 64 * 1024;
  auto child = platform::run_child(spec);
  if (!child.ok()) return fail("无法运行安全存储自检子进程");
  if (child->timed_out) return fail("跨进程安全存储自检超时");
  if (child->cancelled) return fail("无法运行安全存储自检子进程");
  if (child->exit_code != 0)
    return fail("跨进程读取钥匙串失败，请解锁并检查自检程序授权后重试；已有账号未访问");
  return std::move(child->standard_output);
}

Status run_credential_store_diagnostic(const fs::path &data_root, const CredentialDiagnosticArgs &args,
                                       const fs::path &program,
                                       const std::function<void(std::string_view)> &print) {
  // No unlock dialog may appear while the role runs; the default comes back on any end,
  // so a failure leaves the process as it found it.
  platform::set_secret_service_prompts(false);
  struct PromptsBack {
    ~PromptsBack() { platform::set_secret_service_prompts(true); }
  } prompts_back;

  if (args.operation == "probe") {
    TSY_ASSIGN_OR_RETURN(auto proof, run_keychain_self_test_probe(data_root, args.probe_id, args.probe_challenge));
    print(base::wire_json({{"proof", proof}}));
    return {};
  }
  if (args.operation == "cleanup") return run_cleanup(data_root, args.probe_id, print);
  if (args.operation == "self-test") return run_self_test(data_root, program, print);
  return fail("未知安全存储诊断操作");
}

}  // namespace tessary::store
