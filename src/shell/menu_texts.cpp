#include "shell/menu_texts.hpp"

#include <array>

#include "base/json_members.hpp"

namespace tessary::shell {

namespace {

constexpr std::array<std::string_view, 8> kMenuTextLanguages = {"en", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"};

struct MenuTextRow {
  std::string_view chinese;
  std::array<std::string_view, 8> translations;  // in the order of kMenuTextLanguages
};

constexpr MenuTextRow kMenuTextRows[] = {
    {"关于 Tessary",
     {"About Tessary", "關於 Tessary", "Tessary について", "Tessary 정보", "À propos de Tessary", "Über Tessary",
      "Acerca de Tessary", "Sobre o Tessary"}},
    {"开源许可证",
     {"Open Source Licences", "開源授權", "オープンソースライセンス", "오픈 소스 라이선스", "Licences open source",
      "Open-Source-Lizenzen", "Licencias de código abierto", "Licenças de código aberto"}},
    {"退出 Tessary",
     {"Quit Tessary", "退出 Tessary", "Tessary を終了", "Tessary 종료", "Quitter Tessary", "Tessary beenden",
      "Salir de Tessary", "Sair do Tessary"}},
    {"编辑", {"Edit", "編輯", "編集", "편집", "Modifier", "Bearbeiten", "Editar", "Editar"}},
    {"窗口", {"Window", "視窗", "ウインドウ", "창", "Fenêtre", "Fenster", "Ventana", "Janela"}},
    {"撤销", {"Undo", "復原", "取り消す", "실행 취소", "Annuler", "Widerrufen", "Deshacer", "Desfazer"}},
    {"重做", {"Redo", "重做", "やり直す", "실행 복귀", "Rétablir", "Wiederholen", "Rehacer", "Refazer"}},
    {"剪切", {"Cut", "剪下", "切り取り", "잘라내기", "Couper", "Ausschneiden", "Cortar", "Recortar"}},
    {"复制", {"Copy", "複製", "コピー", "복사", "Copier", "Kopieren", "Copiar", "Copiar"}},
    {"粘贴", {"Paste", "貼上", "貼り付け", "붙여넣기", "Coller", "Einfügen", "Pegar", "Colar"}},
    {"全选",
     {"Select All", "全選", "すべて選択", "모두 선택", "Tout sélectionner", "Alles auswählen", "Seleccionar todo",
      "Selecionar tudo"}},
    {"最小化", {"Minimise", "最小化", "最小化", "최소화", "Réduire", "Minimieren", "Minimizar", "Minimizar"}},
    {"缩放", {"Zoom", "縮放", "拡大/縮小", "확대/축소", "Agrandir", "Zoomen", "Zoom", "Zoom"}},
    {"切换全屏",
     {"Toggle Full Screen", "切換全螢幕", "フルスクリーン切り替え", "전체 화면 전환", "Basculer en plein écran",
      "Vollbild umschalten", "Alternar pantalla completa", "Alternar tela cheia"}},
};

}  // namespace

std::string menu_text(std::string_view language, std::string_view chinese) {
  for (std::size_t column = 0; column < kMenuTextLanguages.size(); ++column) {
    if (kMenuTextLanguages[column] != language) continue;
    for (const MenuTextRow &row : kMenuTextRows)
      if (row.chinese == chinese) return std::string(row.translations[column]);
  }
  return std::string(chinese);
}

std::string menu_language(const nlohmann::json &snapshot) {
  const std::string_view language = base::json_text_member(snapshot, "language");
  return language.empty() ? std::string("zh-CN") : std::string(language);
}

}  // namespace tessary::shell
