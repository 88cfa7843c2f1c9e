/*
 * Turns each UI request into the plain view a graphical back end shows, and turns the user's
 * actions back into answers, with no toolkit involved. Request texts come in as ANSI and are
 * converted to UTF-8 here; origins are already UTF-8 and only pass through oneLine. Every window
 * title goes through windowTitle, so a bridged call's site always leads the title. File filters
 * are parsed from either of the control's two filter forms, and a chosen path must survive the
 * trip back to ANSI before the control gets it.
 */
#include "platform/ui/view.h"

#include "platform/codepage/codepage.h"
#include "platform/ui/internal.h"

namespace ui::view {

namespace {

// The static text of both chooser templates.
constexpr std::string_view CHOOSER_LABEL = "请在列表中选择证书:";
constexpr std::string_view DETAILS_TITLE = "证书详细信息";

constexpr std::string_view SECRET_TITLE_PIN = "输入 PIN 码";
constexpr std::string_view SECRET_TITLE_PASS_PHRASE = "输入私钥保护口令";
constexpr std::string_view SECRET_PROMPT_PIN = "请输入 PIN 码：";
constexpr std::string_view SECRET_PROMPT_PASS_PHRASE = "请输入口令：";
constexpr std::string_view SECRET_FOR_TOKEN = "令牌：";
constexpr std::string_view SECRET_FOR_KEY = "私钥：";
constexpr std::string_view SECRET_WRONG_PIN = "PIN 码错误，请重新输入。";
constexpr std::string_view SECRET_WRONG_PASS_PHRASE = "口令错误，请重新输入。";
constexpr std::string_view SECRET_COUNT_LOW = "剩余的尝试次数不多了：多次输错将锁定令牌。";
constexpr std::string_view SECRET_FINAL_TRY = "这是最后一次尝试：再输错一次，PIN 码将被锁定。";
constexpr std::string_view SECRET_WARNING_LABEL = "您将要签名的内容：";

constexpr std::string_view CONSENT_TITLE = "是否允许使用数字证书";
constexpr std::string_view CONSENT_QUESTION =
    " 请求使用 Quillmark 数字签名控件，以您的证书签名和解密。\n\n只有在您信任这个网站时才允许。";
constexpr std::string_view CONSENT_ALLOW = "本次允许(&A)";
constexpr std::string_view CONSENT_ALWAYS = "始终允许(&L)";
constexpr std::string_view CONSENT_DENY = "拒绝(&D)";

// "*.*" is every file on the platform the control was written for, names
// without a dot included; here that is "*".
constexpr std::string_view EVERY_FILE = "*.*";

// Titles are one line: a line break or another control character (a page
// chooses captions) becomes a space, and text that is not UTF-8 becomes
// U+FFFD rather than confusing the window manager.
std::string oneLine(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    // Works byte by byte: a control byte becomes one space, a valid sequence is copied whole, and
    // a length of 0 is taken as a byte that starts no valid sequence. That byte is replaced, and
    // the scan moves on by one byte so that the rest of the text still gets through.
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
            ++i;
            continue;
        }
        const size_t length = detail::utf8SequenceLength(utf8.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(utf8, i, length);
        i += length;
    }
    return out;
}

// Splits on both ';' and ' ', so "*.txt; *.p7" gives "*.txt" and "*.p7": the empty piece between
// the two separators is dropped.
std::vector<std::string> splitPatterns(std::string_view patterns) {
    std::vector<std::string> out;
    size_t start = 0;
    // The `<=` lets the piece after the last separator be read. Once end reaches the size, start
    // becomes size + 1 and the loop stops, so a trailing separator adds nothing.
    while (start <= patterns.size()) {
        size_t end = patterns.find_first_of("; ", start);
        if (end == std::string_view::npos) end = patterns.size();
        std::string_view pattern = patterns.substr(start, end - start);
        if (!pattern.empty()) out.emplace_back(pattern == EVERY_FILE ? std::string_view("*") : pattern);
        start = end + 1;
    }
    return out;
}

FileFilter everyFile() { return {std::string(EVERY_FILE), {"*"}}; }

}  // namespace

std::string windowTitle(std::string_view caption, std::string_view origin) {
    std::string title = oneLine(caption);
    // An empty caption, or one that was empty before conversion, falls back to PRODUCT_NAME, so a
    // window always has a title.
    if (title.empty()) title = PRODUCT_NAME;
    if (origin.empty()) return title;
    return oneLine(origin) + " - " + title;
}

Box box(const MessageBoxRequest& request) {
    // The caption and text are converted from ANSI; the origin is UTF-8 already and is only made
    // one line by windowTitle.
    return {windowTitle(codepage::utf8FromAnsi(request.caption), request.origin), codepage::utf8FromAnsi(request.text),
            request.buttons, request.icon};
}

std::vector<DetailLine> detailLines(const CertificateDetails& details) {
    // clang-format off
    return {
        {"使用者：", details.subject},
        {"颁发者：", details.issuer},
        {"有效起始日期：", details.notBefore},
        {"有效终止日期：", details.notAfter},
        {"序列号：", details.serial},
        {"SHA-1 指纹：", details.sha1},
    };
    // clang-format on
}

Chooser chooser(const ChooserRequest& request) {
    Chooser view;
    view.title = windowTitle(codepage::utf8FromAnsi(request.caption), request.origin);
    view.label = CHOOSER_LABEL;
    view.edit = codepage::utf8FromAnsi(request.edit);
    view.entries.reserve(request.entries.size());
    // Entries are made one line each, since a list row cannot show a line break.
    for (const std::string& entry : request.entries) view.entries.push_back(oneLine(codepage::utf8FromAnsi(entry)));
    // Details are taken only when there is exactly one per entry, so details[i] always belongs to
    // entries[i]; otherwise the view carries none.
    if (request.details.size() == request.entries.size()) {
        for (const CertificateDetails& details : request.details) view.details.push_back(detailLines(details));
    }
    view.detailsTitle = windowTitle(DETAILS_TITLE, request.origin);
    // A negative width is treated like an unset one: 0.
    view.minimumWidthUnits = request.width > 0 ? request.width : 0;
    return view;
}

ChooserAnswer chooserAnswer(const ChooserRequest& request, bool accepted, int current) {
    if (!accepted) return {false, -1};
    // With 3 entries, current 5 or -1 both answer {true, -1}: OK with nothing selected.
    if (current < 0 || static_cast<size_t>(current) >= request.entries.size()) return {true, -1};
    return {true, current};
}

std::vector<FileFilter> parseFilter(std::string_view ansi) {
    std::vector<FileFilter> filters;
    // A string with no NUL at all is the bare form; its whole text, made one line, also serves as
    // the filter's name.
    if (ansi.find('\0') == std::string_view::npos) {
        // A bare pattern list.
        std::string text = codepage::utf8FromAnsi(ansi);
        std::vector<std::string> patterns = splitPatterns(text);
        if (!patterns.empty()) filters.push_back({oneLine(text), std::move(patterns)});
    } else {
        // Description and pattern pairs; a description without its pattern
        // at the end is dropped, as the platform's dialog drops it.
        std::vector<std::string> parts;
        size_t start = 0;
        while (start < ansi.size()) {
            size_t end = ansi.find('\0', start);
            if (end == std::string_view::npos) end = ansi.size();
            // Two NULs in a row end the list, so anything after them is ignored.
            if (end == start) break;  // the empty string that ends the list
            parts.push_back(codepage::utf8FromAnsi(ansi.substr(start, end - start)));
            start = end + 1;
        }
        // "Text\0*.txt\0Log\0" gives the parts Text, *.txt and Log; only the Text pair is kept.
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            std::vector<std::string> patterns = splitPatterns(parts[i + 1]);
            if (!patterns.empty()) filters.push_back({oneLine(parts[i]), std::move(patterns)});
        }
    }
    // Falls back to every file when no pair or pattern survived, so File::filters is never empty.
    if (filters.empty()) filters.push_back(everyFile());
    return filters;
}

File fileDialog(const FileDialogRequest& request) {
    File view;
    view.save = request.kind == FileDialogKind::Save;
    view.title = windowTitle(codepage::utf8FromAnsi(request.title), request.origin);
    view.filters = parseFilter(request.filter);
    view.initialName = codepage::utf8FromAnsi(request.initialName);
    if (const size_t separator = view.initialName.find_last_of("/\\"); separator != std::string::npos)
        view.initialName.erase(0, separator + 1);
    // Only a save dialog confirms overwriting and only an open dialog requires the file to exist,
    // whatever other flags the caller set.
    view.confirmOverwrite = view.save && (request.flags & OFN_OVERWRITEPROMPT) != 0;
    view.mustExist = !view.save && (request.flags & OFN_FILEMUSTEXIST) != 0;
    return view;
}

std::optional<std::string> ansiPath(std::string_view utf8) {
    if (utf8.empty() || utf8.find('\0') != std::string_view::npos) return std::nullopt;
    std::string ansi = codepage::ansiFromUtf8(utf8);
    // The round trip catches characters the code page cannot hold: conversion would replace them,
    // and the converted-back text would then differ from the path chosen.
    if (codepage::utf8FromAnsi(ansi) != utf8) return std::nullopt;
    return ansi;
}

Secret secret(const SecretRequest& request) {
    const bool pin = request.what == SecretKind::Pin;
    Secret view;
    view.title = windowTitle(pin ? SECRET_TITLE_PIN : SECRET_TITLE_PASS_PHRASE, request.origin);
    view.prompt = pin ? SECRET_PROMPT_PIN : SECRET_PROMPT_PASS_PHRASE;
    // Without `who` there is no "for whom" line at all. `who` is UTF-8 already, so it is made one
    // line but not converted.
    if (!request.who.empty())
        view.forWhom = std::string(pin ? SECRET_FOR_TOKEN : SECRET_FOR_KEY) + oneLine(request.who);
    // A wrong-secret notice comes first, then the tries notice; CountLow and FinalTry cannot both
    // be set, so at most two notices appear.
    if (request.retry) view.notices.emplace_back(pin ? SECRET_WRONG_PIN : SECRET_WRONG_PASS_PHRASE);
    if (request.tries == PinTries::CountLow) view.notices.emplace_back(SECRET_COUNT_LOW);
    if (request.tries == PinTries::FinalTry) view.notices.emplace_back(SECRET_FINAL_TRY);
    if (!request.warning.empty()) {
        view.warningLabel = SECRET_WARNING_LABEL;
        view.warning = codepage::utf8FromAnsi(request.warning);
    }
    return view;
}

ConsentView consent(const ConsentRequest& request) {
    ConsentView view;
    view.title = windowTitle(CONSENT_TITLE, request.origin);
    // The question begins with the site itself; CONSENT_QUESTION starts with a space to follow it.
    view.question = oneLine(request.origin) + std::string(CONSENT_QUESTION);
    view.allow = CONSENT_ALLOW;
    view.always = CONSENT_ALWAYS;
    view.deny = CONSENT_DENY;
    return view;
}

}  // namespace ui::view
