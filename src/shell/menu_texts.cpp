/*
 * Translates the native menu and dialog texts through one constant table, with the Simplified
 * Chinese text as the key and one column per other language. A lookup first finds the language's
 * column, then the row, and falls back to the key itself, so a missing translation still shows
 * readable text. The two language helpers supply the code used to pick the column: one reads it
 * from a status snapshot, the other narrows a code to those the table covers.
 */
#include "shell/menu_texts.hpp"

#include <array>

#include "base/json_members.hpp"

namespace tessary::shell {

namespace {

// A language's position here is its column in every row, so adding or moving one means changing
// all rows alike. "zh-CN" is absent because its texts are the keys.
constexpr std::array<std::string_view, 8> kMenuTextLanguages = {"en", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"};

// One text in all languages. A row with fewer than eight translations still compiles: the
// remaining ones become empty strings, and menu_text would return those rather than the Chinese
// text.
struct MenuTextRow {
  std::string_view chinese;
  std::array<std::string_view, 8> translations;  // in the order of kMenuTextLanguages
};

// Keys are compared byte for byte with the text a caller passes, so rewording a caller's text
// without its row makes that text appear in Chinese everywhere.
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
    {"打开 Tessary",
     {"Open Tessary", "打開 Tessary", "Tessary を開く", "Tessary 열기", "Ouvrir Tessary", "Tessary öffnen",
      "Abrir Tessary", "Abrir o Tessary"}},
    {"开启 Trace",
     {"Turn on Trace", "開啟 Trace", "Trace をオン", "Trace 켜기", "Activer Trace", "Trace einschalten",
      "Activar Trace", "Ativar Trace"}},
    {"关闭 Trace",
     {"Turn off Trace", "關閉 Trace", "Trace をオフ", "Trace 끄기", "Désactiver Trace", "Trace ausschalten",
      "Desactivar Trace", "Desativar Trace"}},
    {"选择已有配置",
     {"Choose an existing configuration", "選擇已有配置", "既存の設定を選択", "기존 설정 선택",
      "Choisir une configuration existante", "Vorhandene Konfiguration wählen", "Elegir una configuración existente",
      "Escolher uma configuração existente"}},
    {"配置文件",
     {"Configuration files", "配置檔案", "設定ファイル", "설정 파일", "Fichiers de configuration",
      "Konfigurationsdateien", "Archivos de configuración", "Arquivos de configuração"}},
    {"选择客户端安装位置",
     {"Choose the client's installation location", "選擇客戶端安裝位置", "クライアントのインストール場所を選択",
      "클라이언트 설치 위치 선택", "Choisir l'emplacement d'installation du client",
      "Installationsort des Clients wählen", "Elegir la ubicación de instalación del cliente",
      "Escolher o local de instalação do cliente"}},
    {"选择目录",
     {"Choose a folder", "選擇目錄", "フォルダーを選択", "폴더 선택", "Choisir un dossier", "Ordner wählen",
      "Elegir una carpeta", "Escolher uma pasta"}},
    {"选择 Trace 背景",
     {"Choose a Trace background", "選擇 Trace 背景", "Trace の背景を選択", "Trace 배경 선택",
      "Choisir un arrière-plan Trace", "Trace-Hintergrund wählen", "Elegir un fondo de Trace",
      "Escolher um fundo do Trace"}},
    {"图像", {"Images", "影像", "画像", "이미지", "Images", "Bilder", "Imágenes", "Imagens"}},
    {"Tessary 开源许可证",
     {"Tessary open-source licences", "Tessary 開源授權", "Tessary オープンソースライセンス",
      "Tessary 오픈 소스 라이선스", "Licences open source de Tessary", "Open-Source-Lizenzen von Tessary",
      "Licencias de código abierto de Tessary", "Licenças de código aberto do Tessary"}},
    {"Tessary 无法启动",
     {"Tessary cannot start", "Tessary 無法啟動", "Tessary を起動できません", "Tessary를 시작할 수 없습니다",
      "Tessary ne peut pas démarrer", "Tessary kann nicht starten", "Tessary no puede iniciarse",
      "O Tessary não pode iniciar"}},
};

}  // namespace

// Scans columns, then rows. For "fr" and "复制" the language matches column 4, and that column of
// the matching row gives "Copier".
std::string menu_text(std::string_view language, std::string_view chinese) {
  for (std::size_t column = 0; column < kMenuTextLanguages.size(); ++column) {
    // Codes must match exactly: "pt" does not find "pt-BR" and ends at the fallback.
    if (kMenuTextLanguages[column] != language) continue;
    for (const MenuTextRow &row : kMenuTextRows)
      if (row.chinese == chinese) return std::string(row.translations[column]);
  }
  // Also reached when the language is known but no row has the text, since the column loop then
  // simply runs out.
  return std::string(chinese);
}

// The result views a constant of this program, not the argument, so it stays valid after the
// caller's string is gone.
std::string_view known_menu_language(std::string_view language) {
  for (std::string_view known : kMenuTextLanguages)
    if (known == language) return known;
  return "zh-CN";
}

// Passes a language on without checking it against the table: a snapshot naming "it" gives "it",
// for which menu_text then returns the Chinese text.
std::string menu_language(const nlohmann::json &snapshot) {
  const std::string_view language = base::json_text_member(snapshot, "language");
  // Copied into a string of its own, so the result does not depend on the snapshot's lifetime.
  return language.empty() ? std::string("zh-CN") : std::string(language);
}

}  // namespace tessary::shell
