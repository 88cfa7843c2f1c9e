// What a graphical back end shows for each request, and what the user's
// actions there answer: the texts (UTF-8, in the control's language) and
// the rules, kept apart from any toolkit so that windows stay thin views
// and the rules can be tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace ui::view {

// Words of the windows' own, beside the control's texts.
inline constexpr std::string_view TEXT_OK = "确定";
inline constexpr std::string_view TEXT_CANCEL = "取消";
inline constexpr std::string_view TEXT_YES = "是(&Y)";
inline constexpr std::string_view TEXT_NO = "否(&N)";
inline constexpr std::string_view TEXT_DETAILS = "查看证书(&V)...";
inline constexpr std::string_view TEXT_CLOSE = "关闭";

// The name the windows go by when the control gives no caption.
inline constexpr std::string_view PRODUCT_NAME = "Quillmark";

// A window's title. For a bridged call the site comes first, so that a long
// caption cannot push it out of sight: "https://bank.example - 选择证书".
std::string windowTitle(std::string_view caption, std::string_view origin);

// --- Message boxes ----------------------------------------------------------

struct Box {
    std::string title;
    std::string text;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::None;
};
Box box(const MessageBoxRequest& request);

// --- The certificate chooser -----------------------------------------------

struct DetailLine {
    std::string label;  // "使用者："
    std::string value;
};

struct Chooser {
    std::string title;
    std::string label;  // the template's static text
    std::string edit;   // the edit field above the list
    std::vector<std::string> entries;
    // One list of lines per entry, or none at all when the request carried
    // no certificates.
    std::vector<std::vector<DetailLine>> details;
    std::string detailsTitle;
    // The narrowest the list may be, in the control's text units (one unit
    // per ANSI byte times TEXT_WIDTH_PER_BYTE): a window converts it with
    // its font's metrics. 0 when the request measured nothing.
    int minimumWidthUnits = 0;
};
Chooser chooser(const ChooserRequest& request);

// The lines of the details view for one certificate.
std::vector<DetailLine> detailLines(const CertificateDetails& details);

// OK with `current` the highlighted row (-1 for none), or Cancel (also a
// closed window). A row outside the list counts as none.
ChooserAnswer chooserAnswer(const ChooserRequest& request, bool accepted, int current);

// --- File dialogs -------------------------------------------------------------

struct FileFilter {
    std::string name;                   // "文本文件 (*.txt)"
    std::vector<std::string> patterns;  // "*.txt"; "*" for every file
};

struct File {
    bool save = false;
    std::string title;
    std::vector<FileFilter> filters;  // never empty
    // The name the dialog suggests: the initial name's last part, after
    // the last separator of either kind, since the dialog chooses the
    // folder.
    std::string initialName;
    bool confirmOverwrite = false;  // save: ask before replacing a file
    bool mustExist = false;         // open: the file must be there
};
File fileDialog(const FileDialogRequest& request);

// The control's filter as name and pattern pairs: either the platform's
// list of NUL-terminated description and pattern strings, or a bare pattern
// list ("*.*", "*.txt;*.p7"). "*.*" means every file, names without a dot
// included.
std::vector<FileFilter> parseFilter(std::string_view ansi);

// The path a dialog returned (UTF-8), as the control gets it; nullopt when
// the ANSI code page cannot hold it, or it holds a NUL, so that the control
// would be handed another file's name.
std::optional<std::string> ansiPath(std::string_view utf8);
inline constexpr std::string_view TEXT_PATH_NOT_ANSI = "文件名中有当前代码页无法表示的字符，请另选一个文件。";

// --- PIN and pass phrase --------------------------------------------------------

struct Secret {
    std::string title;
    std::string prompt;   // "请输入 PIN 码："
    std::string forWhom;  // "令牌：工行 U 盾"
    // Above the entry, in a warning colour: the last secret was wrong, few
    // tries are left. Empty when there is nothing to say.
    std::vector<std::string> notices;
    std::string warningLabel;  // heading of the warning text
    std::string warning;       // what is being signed, in full
};
Secret secret(const SecretRequest& request);

// --- The bridge's consent question ----------------------------------------------

struct ConsentView {
    std::string title;
    std::string question;
    std::string allow;   // this session
    std::string always;  // remembered for the site
    std::string deny;
};
ConsentView consent(const ConsentRequest& request);

}  // namespace ui::view
