/*
 * Turns the outcome of a sign-in into a status and a small HTML page. Both builders pick a row of
 * texts by language tag, wrap its sentences in paragraphs and hand them to one shared frame. The
 * failure reason is caller text, so it passes through escape_html first, while table texts enter
 * the markup as they stand. Nothing here keeps state between calls.
 */
#include "accounts/sign_in_page.hpp"

#include <array>

namespace tessary::accounts {

namespace {

struct PageTexts {
  std::string_view language;
  std::string_view added;          // the account was added
  std::string_view not_completed;  // the sign-in failed; in Chinese the reason follows
  std::string_view back;           // go back to the window
};

// The zh-CN row must stay first, because texts_for falls back to row 0. A character such as "<" in
// a translation would need to be written as an entity.
constexpr std::array<PageTexts, 9> kPageTexts = {{
    {"zh-CN", "账号已添加，请回到 Tessary。可以关闭此页面。", "登录未完成：", "请回到 Tessary 重试。"},
    {"zh-TW", "帳號已新增，請回到 Tessary。可以關閉此頁面。", "登入未完成：", "請回到 Tessary 重試。"},
    {"en", "The account was added. Go back to Tessary; you can close this page.", "Sign-in not completed.",
     "Go back to Tessary to see why and try again."},
    {"ja", "アカウントを追加しました。Tessary に戻ってください。このページは閉じてかまいません。",
     "サインインは完了していません。", "Tessary に戻って理由を確認し、もう一度お試しください。"},
    {"ko", "계정을 추가했습니다. Tessary로 돌아가세요. 이 페이지는 닫아도 됩니다.", "로그인이 완료되지 않았습니다.",
     "Tessary로 돌아가 이유를 확인하고 다시 시도하세요."},
    {"fr", "Le compte a été ajouté. Revenez à Tessary ; vous pouvez fermer cette page.", "La connexion n’a pas abouti.",
     "Revenez à Tessary pour en voir la raison et réessayer."},
    {"de", "Das Konto wurde hinzugefügt. Kehren Sie zu Tessary zurück; Sie können diese Seite schließen.",
     "Die Anmeldung wurde nicht abgeschlossen.",
     "Kehren Sie zu Tessary zurück, um den Grund zu sehen und es erneut zu versuchen."},
    {"es", "Se añadió la cuenta. Vuelve a Tessary; puedes cerrar esta página.", "El inicio de sesión no se completó.",
     "Vuelve a Tessary para ver el motivo e inténtalo de nuevo."},
    {"pt-BR", "A conta foi adicionada. Volte ao Tessary; você pode fechar esta página.", "O login não foi concluído.",
     "Volte ao Tessary para ver o motivo e tente novamente."},
}};

// The match is exact and case-sensitive, so "pt-BR" finds its row while "pt" or "EN" gets the
// zh-CN one.
const PageTexts &texts_for(std::string_view language) {
  for (const PageTexts &texts : kPageTexts)
    if (texts.language == language) return texts;
  return kPageTexts[0];
}

// Chinese readers get the reason itself: the texts of the sign-in are Chinese.
bool names_reason(std::string_view language) { return language == "zh-CN" || language == "zh-TW"; }

std::string page(std::string_view body) {
  return "<!doctype html><meta charset=utf-8><title>Tessary</title>" + std::string(body);
}

}  // namespace

SignInPage sign_in_success_page(std::string_view language) {
  const PageTexts &texts = texts_for(language);
  return {200, page("<p>" + std::string(texts.added) + "</p>")};
}

SignInPage sign_in_failure_page(std::string_view language, std::string_view reason) {
  const PageTexts &texts = texts_for(language);
  std::string first(texts.not_completed);
  // Tests the row's language, not the argument: "it" falls back to the zh-CN row, whose text ends
  // in a colon, and so still gets its reason.
  if (names_reason(texts.language)) first += escape_html(reason);
  return {400, page("<p>" + first + "</p><p>" + std::string(texts.back) + "</p>")};
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "<b>" becomes "&lt;b&gt;".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters never equal the five ASCII characters above, so
        // such text passes through unchanged.
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tessary::accounts
