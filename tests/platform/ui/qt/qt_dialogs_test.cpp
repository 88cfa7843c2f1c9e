// The Qt windows, driven offscreen as a person would: keys typed, rows
// chosen, buttons clicked, windows closed.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/ui/internal.h"
#include "platform/ui/qt/qt_user_interface.h"
#include "platform/ui/qt/windows.h"
#include "qt_test_support.h"

namespace {

using qttest::onWindow;
using qttest::utf8;

// Requests carry text in the ANSI code page, as native callers pass it, so each literal is
// converted from UTF-8 into the code page that the test main sets; the windows must show it
// decoded back to Unicode.
std::string gbk(std::string_view text) { return codepage::ansiFromUtf8(text); }

// What a test does with a window.
using Action = std::function<void(QDialog&)>;

// The button is found by its object name, not by its visible text. An ASSERT failing here returns
// only from this lambda, so the window stays open until the fixture's timeout closes it and the
// test then fails instead of hanging.
Action click(const char* button) {
    return [button](QDialog& dialog) {
        auto* target = dialog.findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_NE(target, nullptr) << button;
        ASSERT_TRUE(target->isEnabled()) << button;
        QTest::mouseClick(target, Qt::LeftButton);
    };
}

Action key(Qt::Key pressed) {
    // The key goes to whichever widget has focus, as a real keyboard press would. The dialog
    // itself is the fallback when nothing is focused, so Enter and Escape still reach the dialog's
    // default and reject handling.
    return [pressed](QDialog& dialog) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, pressed); };
}

// Closing sends a close event, with no button pressed. The cases expect this to be answered the
// same way as Cancel or Escape.
Action closeWindow() {
    return [](QDialog& dialog) { dialog.close(); };
}

// Several actions in order.
Action then(std::vector<Action> actions) {
    // The actions run strictly in order. An ASSERT failing inside one action leaves only that
    // action's lambda, so the later actions still run against the window.
    return [actions = std::move(actions)](QDialog& dialog) {
        for (const Action& action : actions) action(dialog);
    };
}

// The texts are collected in the order findChildren returns them, and the expected lists compare
// element by element in that order.
std::vector<std::string> buttonTexts(QDialog& dialog) {
    std::vector<std::string> texts;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) texts.push_back(utf8(button->text()));
    return texts;
}

class QtDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ui::qt::Options options;
        // Long enough for a slow machine, short enough that a window the
        // test failed to answer ends the test instead of hanging it.
        options.timeout = std::chrono::seconds(20);
        // With the portal turned off, file dialogs are Qt's own widget dialogs, which these tests
        // can drive by object names such as "fileNameEdit".
        options.portal = false;
        ui = ui::qt::makeQtUserInterface(options);
    }
    std::unique_ptr<ui::UserInterface> ui;
};

TEST_F(QtDialogs, MessageBoxes) {
    struct Case {
        const char* name;
        ui::MessageBoxRequest request;
        Action act;
        ui::Button expected;
        std::vector<std::string> buttons;
    };
    // Text this long is checked through a QPlainTextEdit named "text" as well as a QLabel of that
    // name, so the comparison holds whichever one the box uses.
    const std::string longText(5000, 'x');
    const Case cases[] = {
        {"OK clicked", {gbk("找不到指定证书!"), gbk("错误"), ui::Buttons::Ok, ui::Icon::Warning}, click("ok"),
         ui::Button::Ok, {"确定"}},
        {"yes clicked", {gbk("确定要签名吗？"), gbk("确认"), ui::Buttons::YesNo, ui::Icon::Question}, click("yes"),
         ui::Button::Yes, {"是(&Y)", "否(&N)"}},
        {"no clicked", {gbk("确定要签名吗？"), gbk("确认"), ui::Buttons::YesNo, ui::Icon::Question}, click("no"),
         ui::Button::No, {"是(&Y)", "否(&N)"}},
        {"Enter takes the default, yes", {gbk("签名？"), gbk("确认"), ui::Buttons::YesNo}, key(Qt::Key_Return),
         ui::Button::Yes, {"是(&Y)", "否(&N)"}},
        // Closing is Cancel: for a question that is No, for a plain box OK.
        {"question closed", {gbk("签名？"), gbk("确认"), ui::Buttons::YesNo}, closeWindow(), ui::Button::No,
         {"是(&Y)", "否(&N)"}},
        {"question escaped", {gbk("签名？"), gbk("确认"), ui::Buttons::YesNo}, key(Qt::Key_Escape), ui::Button::No,
         {"是(&Y)", "否(&N)"}},
        {"plain box closed", {gbk("完成"), gbk("提示"), ui::Buttons::Ok, ui::Icon::Information}, closeWindow(),
         ui::Button::Ok, {"确定"}},
        {"long text in a scrolled view", {longText, gbk("原文"), ui::Buttons::YesNo}, click("yes"), ui::Button::Yes,
         {"是(&Y)", "否(&N)"}},
        {"bridged call", {gbk("签名？"), gbk("确认"), ui::Buttons::Ok, ui::Icon::Error, ui::Owner::Control,
                          "https://bank.example"},
         click("ok"), ui::Button::Ok, {"确定"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title, text, icon;
        std::vector<std::string> buttons;
        // The callback is registered before messageBox is called, so it reads the window's state
        // first and then answers it with the case's action.
        onWindow("box", [&](QDialog& dialog) {
            title = utf8(dialog.windowTitle());
            if (auto* label = dialog.findChild<QLabel*>("text")) text = utf8(label->text());
            if (auto* view = dialog.findChild<QPlainTextEdit*>("text")) text = utf8(view->toPlainText());
            // If several icon labels were present, the last name in this list would win. An empty
            // result is compared as it stands with iconName.
            for (const char* name : {"warning", "error", "question", "information"})
                if (dialog.findChild<QLabel*>(name)) icon = name;
            buttons = buttonTexts(dialog);
            c.act(dialog);
        });
        EXPECT_EQ(ui->messageBox(c.request), c.expected);
        const std::string caption = codepage::utf8FromAnsi(c.request.caption);
        // An origin is written in front of the caption. For example, an origin "O" with a caption
        // "C" gives the title "O - C", while an empty origin gives just "C".
        EXPECT_EQ(title, c.request.origin.empty() ? caption : c.request.origin + " - " + caption);
        EXPECT_EQ(text, codepage::utf8FromAnsi(c.request.text));
        EXPECT_EQ(icon, ui::detail::iconName(c.request.icon));
        EXPECT_EQ(buttons, c.buttons);
    }
}

// Markup such as a bold tag, an image or a link must stay literal: the label's format is
// PlainText, and the visible text equals the input character for character.
TEST_F(QtDialogs, PageTextIsNeverRichText) {
    // A page chooses the texts: markup in them is shown as written.
    for (const std::string text : {"<b>bold</b><img src=\"file:///etc/passwd\">", "<a href=\"https://evil.example\">x</a>"}) {
        SCOPED_TRACE(text);
        std::string shown;
        onWindow("box", [&](QDialog& dialog) {
            auto* label = dialog.findChild<QLabel*>("text");
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            shown = utf8(label->text());
            click("ok")(dialog);
        });
        // These strings are ASCII, so they are identical in the ANSI code page. Every field of the
        // request other than the text and caption is left at its default.
        ui->messageBox({text, "t"});
        EXPECT_EQ(shown, text);
    }
}

ui::CertificateDetails details(std::string subject) {
    return {std::move(subject), "CN=测试根CA, O=Quillmark", "2026年01月01日 00:00:00(格林威治时间)",
            "2027年01月01日 00:00:00(格林威治时间)", "01A2 FF", "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233"};
}

TEST_F(QtDialogs, CertificateChooser) {
    const std::vector<std::string> entries = {gbk("签发者：测试根CA ，主题：张三"), gbk("签发者：测试根CA ，主题：李四"),
                                              gbk("签发者：其他CA ，主题：王五")};
    struct Case {
        const char* name;
        int dialogId;
        std::vector<std::string> entries;
        std::string origin;
        Action act;
        ui::ChooserAnswer expected;
    };
    // The list opens with no row selected (index -1), so reaching a given row takes one more Down
    // press than its number. For example, row 2 needs three presses: -1 to 0, 0 to 1, then 1 to 2.
    // Focus must already be on the list when the window opens.
    auto choose = [](int row) {
        return [row](QDialog& dialog) {
            auto* list = dialog.findChild<QComboBox*>("certificates");
            ASSERT_NE(list, nullptr);
            ASSERT_TRUE(list->hasFocus());
            // By keyboard: each Down moves one row, from none to the first.
            for (int i = 0; i <= row; ++i) QTest::keyClick(list, Qt::Key_Down);
            ASSERT_EQ(list->currentIndex(), row);
        };
    };
    const Case cases[] = {
        {"first entry, Enter", 203, entries, "", then({choose(0), key(Qt::Key_Return)}), {true, 0}},
        {"third entry, OK clicked", 203, entries, "", then({choose(2), click("ok")}), {true, 2}},
        {"legacy dialog, second entry", 104, entries, "", then({choose(1), click("ok")}), {true, 1}},
        {"OK with nothing chosen", 203, entries, "", click("ok"), {true, -1}},
        {"Cancel after choosing", 203, entries, "", then({choose(1), click("cancel")}), {false, -1}},
        {"Escape", 203, entries, "", then({choose(1), key(Qt::Key_Escape)}), {false, -1}},
        {"window closed", 203, entries, "", then({choose(0), closeWindow()}), {false, -1}},
        {"empty list: only OK or Cancel", 203, {}, "", click("ok"), {true, -1}},
        {"bridged call", 203, entries, "https://bank.example", then({choose(0), click("ok")}), {true, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ChooserRequest request;
        request.dialogId = c.dialogId;
        request.caption = gbk("请选择签名用的证书");
        request.edit = gbk("请选择证书");
        request.entries = c.entries;
        request.width = 300;
        request.origin = c.origin;
        std::string title, placeholder;
        std::vector<std::string> shown;
        // measured converts request.width (300 units) into pixels on the popup's view. The popup
        // must be at least that wide, and measured must be positive so that this check means
        // something.
        int popupWidth = 0, measured = 0;
        onWindow("chooser", [&](QDialog& dialog) {
            title = utf8(dialog.windowTitle());
            auto* list = dialog.findChild<QComboBox*>("certificates");
            ASSERT_NE(list, nullptr);
            placeholder = utf8(list->placeholderText());
            // The list opens with nothing chosen, which is why OK without choosing answers {true,
            // -1}. Cancel, Escape and closing all discard any row that was chosen and answer
            // {false, -1}.
            EXPECT_EQ(list->currentIndex(), -1);
            for (int i = 0; i < list->count(); ++i) shown.push_back(utf8(list->itemText(i)));
            popupWidth = list->view()->minimumWidth();
            measured = ui::qt::unitsToPixels(*list->view(), request.width);
            c.act(dialog);
        });
        const ui::ChooserAnswer answer = ui->chooseCertificate(request);
        EXPECT_EQ(answer.ok, c.expected.ok);
        EXPECT_EQ(answer.index, c.expected.index);
        EXPECT_EQ(title, c.origin.empty() ? "请选择签名用的证书" : c.origin + " - 请选择签名用的证书");
        EXPECT_EQ(placeholder, "请选择证书");
        std::vector<std::string> expected;
        for (const std::string& entry : c.entries) expected.push_back(codepage::utf8FromAnsi(entry));
        EXPECT_EQ(shown, expected);  // in list order, never sorted
        EXPECT_GE(popupWidth, measured);
        EXPECT_GT(measured, 0);
    }
}

TEST_F(QtDialogs, ChooserShowsTheDetailsOfTheHighlightedCertificate) {
    ui::ChooserRequest request;
    request.dialogId = 203;
    request.caption = gbk("请选择签名用的证书");
    request.entries = {gbk("签发者：测试根CA ，主题：张三"), gbk("签发者：测试根CA ，主题：李四")};
    // Each entry at position i is paired with the details at the same position.
    request.details = {details("CN=张三, O=Quillmark"), details("CN=李四, O=Quillmark")};

    bool disabledBeforeChoosing = false;
    std::vector<std::string> lines;
    onWindow("chooser", [&](QDialog& dialog) {
        auto* button = dialog.findChild<QPushButton*>("details");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(utf8(button->text()), "查看证书(&V)...");
        // The state is read before any row is highlighted. The details button must then be
        // disabled, since no certificate has been picked yet.
        disabledBeforeChoosing = !button->isEnabled();
        auto* list = dialog.findChild<QComboBox*>("certificates");
        // Two Down presses move the highlight from none to the first row and then to the second,
        // index 1.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        // The handler for the nested details window is registered before the click that opens it.
        // The labels detail0, detail1 and so on are read until the first missing name.
        onWindow("details", [&](QDialog& view) {
            for (int i = 0;; ++i) {
                auto* value = view.findChild<QLabel*>(QStringLiteral("detail%1").arg(i));
                if (!value) break;
                lines.push_back(utf8(value->text()));
            }
            click("close")(view);
        });
        // OK is clicked only after the details window has been closed. The answer therefore shows
        // that viewing the details left the highlighted row as the chosen one.
        click("details")(dialog);
        click("ok")(dialog);
    });
    const ui::ChooserAnswer answer = ui->chooseCertificate(request);
    EXPECT_TRUE(disabledBeforeChoosing);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.index, 1);  // looking at the details chose nothing else
    const ui::CertificateDetails& second = request.details[1];
    EXPECT_EQ(lines, (std::vector<std::string>{second.subject, second.issuer, second.notBefore, second.notAfter,
                                               second.serial, second.sha1}));

    // Without certificates behind the entries there is nothing to show.
    request.details.clear();
    // Starts as true, so that the assertion fails if the window never opens.
    bool hasButton = true;
    onWindow("chooser", [&](QDialog& dialog) {
        hasButton = dialog.findChild<QPushButton*>("details") != nullptr;
        click("cancel")(dialog);
    });
    ui->chooseCertificate(request);
    EXPECT_FALSE(hasButton);
}

// Key by key where there are keys for it; other text comes whole, as an
// input method hands it over.
void typeInto(QLineEdit* field, std::string_view text) {
    // For example, "1234" is sent as four key clicks. "口令 pass" contains non-ASCII characters, so
    // the whole string, ASCII part included, is inserted in one piece.
    const QString typed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    bool ascii = true;
    for (QChar c : typed) ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(field, typed);
    else
        field->insert(typed);
}

Action type(const char* text) {
    return [text](QDialog& dialog) {
        auto* entry = dialog.findChild<QLineEdit*>("entry");
        ASSERT_NE(entry, nullptr);
        // The entry must hold focus as soon as the window opens, so the user can type without
        // clicking first.
        ASSERT_TRUE(entry->hasFocus());
        typeInto(entry, text);
    };
}

ui::SecretRequest secretFor(std::string who, ui::SecretKind what, std::string warning = {}, bool retry = false,
                            ui::PinTries tries = ui::PinTries::Unknown, std::string origin = {}) {
    // The arguments follow the field order of SecretRequest: who, kind, warning, retry, tries and
    // origin.
    return {std::move(who), what, std::move(warning), retry, tries, std::move(origin)};
}

TEST_F(QtDialogs, PinAndPassPhrasePrompts) {
    // The 20000 'w' characters and the trailing "END" check that a very long warning is shown in
    // full, down to its last characters.
    const std::string warning = gbk("您正在签名：\n转账 10000.00 元给 李四\n") + std::string(20000, 'w') + "END";
    struct Case {
        const char* name;
        ui::SecretRequest request;
        Action act;
        ui::SecretAnswer expected;
        std::string title;
        std::string who;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"PIN typed, Enter", secretFor("Quillmark Token", ui::SecretKind::Pin, warning), then({type("1234"), key(Qt::Key_Return)}),
         {true, "1234"}, "输入 PIN 码", "令牌：Quillmark Token", {}},
        {"pass phrase typed, OK", secretFor("keys/zhang.pem", ui::SecretKind::PassPhrase), then({type("口令 pass"), click("ok")}),
         {true, "口令 pass"}, "输入私钥保护口令", "私钥：keys/zhang.pem", {}},
        {"Cancel after typing", secretFor("T", ui::SecretKind::Pin), then({type("12"), click("cancel")}), {false, ""},
         "输入 PIN 码", "令牌：T", {}},
        {"window closed", secretFor("T", ui::SecretKind::Pin), then({type("12"), closeWindow()}), {false, ""}, "输入 PIN 码",
         "令牌：T", {}},
        // Enter on an empty entry does nothing; the window stays until closed.
        {"empty PIN cannot be given", secretFor("T", ui::SecretKind::Pin), then({key(Qt::Key_Return), closeWindow()}),
         {false, ""}, "输入 PIN 码", "令牌：T", {}},
        {"wrong PIN, final try", secretFor("T", ui::SecretKind::Pin, "", true, ui::PinTries::FinalTry),
         then({type("9999"), click("ok")}), {true, "9999"}, "输入 PIN 码", "令牌：T",
         {"PIN 码错误，请重新输入。", "这是最后一次尝试：再输错一次，PIN 码将被锁定。"}},
        {"few tries left", secretFor("T", ui::SecretKind::Pin, "", false, ui::PinTries::CountLow), click("cancel"), {false, ""},
         "输入 PIN 码", "令牌：T", {"剩余的尝试次数不多了：多次输错将锁定令牌。"}},
        {"wrong pass phrase", secretFor("k.pem", ui::SecretKind::PassPhrase, "", true), click("cancel"), {false, ""},
         "输入私钥保护口令", "私钥：k.pem", {"口令错误，请重新输入。"}},
        {"bridged call", secretFor("T", ui::SecretKind::Pin, "", false, ui::PinTries::Unknown, "https://bank.example"),
         click("cancel"), {false, ""}, "https://bank.example - 输入 PIN 码", "令牌：T", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title, who, shownWarning;
        std::vector<std::string> notices;
        // Both flags start false, so each check passes only if the window was actually seen in the
        // expected state.
        bool masked = false, okDisabledWhenEmpty = false;
        onWindow("secret", [&](QDialog& dialog) {
            title = utf8(dialog.windowTitle());
            if (auto* label = dialog.findChild<QLabel*>("who")) who = utf8(label->text());
            // Notices are numbered labels, notice0, notice1 and so on, read in order until the
            // first missing one. A request with no retry and Unknown tries shows none.
            for (int i = 0;; ++i) {
                auto* notice = dialog.findChild<QLabel*>(QStringLiteral("notice%1").arg(i));
                if (!notice) break;
                notices.push_back(utf8(notice->text()));
            }
            if (auto* view = dialog.findChild<QPlainTextEdit*>("warning")) shownWarning = utf8(view->toPlainText());
            masked = dialog.findChild<QLineEdit*>("entry")->echoMode() == QLineEdit::Password;
            // This is read before the action runs, while the entry is still empty. OK must start
            // disabled in every case, which is also why Enter on an empty entry has no effect.
            okDisabledWhenEmpty = !dialog.findChild<QPushButton*>("ok")->isEnabled();
            c.act(dialog);
        });
        const ui::SecretAnswer answer = ui->askSecret(c.request);
        EXPECT_EQ(answer.ok, c.expected.ok);
        EXPECT_EQ(answer.secret, c.expected.secret);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(who, c.who);
        EXPECT_EQ(notices, c.notices);
        // The warning is converted from the code page back to UTF-8 and compared whole. This
        // includes its line breaks and the long tail.
        EXPECT_EQ(shownWarning, codepage::utf8FromAnsi(c.request.warning));  // in full
        EXPECT_TRUE(masked);
        EXPECT_TRUE(okDisabledWhenEmpty);
    }
}

TEST_F(QtDialogs, ConsentQuestion) {
    struct Case {
        const char* name;
        Action act;
        ui::Consent expected;
    };
    const Case cases[] = {
        {"allow this session", click("allow"), ui::Consent::Allow},
        {"always", click("always"), ui::Consent::Always},
        {"deny", click("deny"), ui::Consent::Deny},
        // Deny is the default, and what leaving the window answers.
        {"Enter", key(Qt::Key_Return), ui::Consent::Deny},
        {"Escape", key(Qt::Key_Escape), ui::Consent::Deny},
        {"window closed", closeWindow(), ui::Consent::Deny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title, question;
        std::vector<std::string> buttons;
        onWindow("consent", [&](QDialog& dialog) {
            title = utf8(dialog.windowTitle());
            question = utf8(dialog.findChild<QLabel*>("question")->text());
            buttons = buttonTexts(dialog);
            c.act(dialog);
        });
        EXPECT_EQ(ui->askConsent({"https://bank.example"}), c.expected);
        EXPECT_EQ(title, "https://bank.example - 是否允许使用数字证书");
        // The rfind with position 0 is a prefix test: the question must begin with the origin
        // followed by the fixed request phrase.
        EXPECT_EQ(question.rfind("https://bank.example 请求使用 Quillmark", 0), 0u) << question;
        EXPECT_EQ(buttons, (std::vector<std::string>{"本次允许(&A)", "始终允许(&L)", "拒绝(&D)"}));
    }
}

class QtFileDialogs : public QtDialogs {
protected:
    void SetUp() override {
        QtDialogs::SetUp();
        // The folder name includes the process id, so concurrent runs each get their own folder.
        folder = std::filesystem::temp_directory_path() / ("quillmark-qt-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // A real file is needed so the open case has something to pick.
        std::ofstream(folder / "in.txt") << "text";
        // Making the folder current means Qt's dialog starts in it, and names typed without a
        // directory resolve into it.
        QDir::setCurrent(QString::fromStdString(folder.string()));
    }
    void TearDown() override {
        // The error_code overload of remove_all reports failure instead of throwing, so cleanup
        // cannot throw out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::filesystem::path folder;
};

// Picks a file as a person would: its name in the name field, then Enter.
Action pick(std::string name) {
    return [name](QDialog& dialog) {
        auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(field, nullptr);
        // Clearing first replaces any initial name instead of appending to it.
        field->clear();
        typeInto(field, name);
        QTest::keyClick(field, Qt::Key_Return);
    };
}

TEST_F(QtFileDialogs, OpenAndSave) {
    struct Case {
        const char* name;
        ui::FileDialogRequest request;
        Action act;
        ui::FileDialogAnswer::Kind kind;
        std::string path;  // relative to the folder
        std::vector<std::string> filters;
        std::string initial;
    };
    const std::string title = gbk("选择文件");
    // The pairs are separated by NUL characters and end with a double NUL. The explicit lengths
    // (12 and 6) keep the embedded NULs that a plain literal would stop at. The expected dialog
    // filters show ";" turned into spaces and "*.*" into "*"; a bare "*.*" without pairs becomes
    // "*.* (*)".
    const std::string pairs = gbk("文本文件") + std::string("\0*.txt;*.p7\0", 12) + gbk("所有文件") +
                              std::string("\0*.*\0\0", 6);
    const Case cases[] = {
        {"open an existing file", {ui::FileDialogKind::Open, title, "*.*", "", ui::OPEN_DIALOG_FLAGS}, pick("in.txt"),
         ui::FileDialogAnswer::Kind::Chosen, "in.txt", {"*.* (*)"}, ""},
        {"save under the initial name", {ui::FileDialogKind::Save, title, pairs, gbk("签名.p7"), ui::SAVE_DIALOG_FLAGS},
         key(Qt::Key_Return), ui::FileDialogAnswer::Kind::Chosen, "签名.p7",
         {"文本文件 (*.txt *.p7)", "所有文件 (*)"}, "签名.p7"},
        {"save under another name", {ui::FileDialogKind::Save, title, "*.*", gbk("a.p7"), ui::SAVE_DIALOG_FLAGS}, pick("b.p7"),
         ui::FileDialogAnswer::Kind::Chosen, "b.p7", {"*.* (*)"}, "a.p7"},
        {"Escape", {ui::FileDialogKind::Open, title, "*.*", "", ui::OPEN_DIALOG_FLAGS}, key(Qt::Key_Escape),
         ui::FileDialogAnswer::Kind::Cancelled, "", {"*.* (*)"}, ""},
        {"window closed", {ui::FileDialogKind::Save, title, "*.*", gbk("a.p7"), ui::SAVE_DIALOG_FLAGS}, closeWindow(),
         ui::FileDialogAnswer::Kind::Cancelled, "", {"*.* (*)"}, "a.p7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shownTitle, initial;
        std::vector<std::string> filters;
        onWindow("file", [&](QDialog& dialog) {
            shownTitle = utf8(dialog.windowTitle());
            // The window registered as "file" is a QFileDialog, so the cast gives access to its
            // name filters.
            auto& files = static_cast<QFileDialog&>(dialog);
            for (const QString& filter : files.nameFilters()) filters.push_back(utf8(filter));
            initial = utf8(dialog.findChild<QLineEdit*>("fileNameEdit")->text());
            c.act(dialog);
        });
        const ui::FileDialogAnswer answer = ui->fileDialog(c.request);
        EXPECT_EQ(answer.kind, c.kind);
        // A chosen file's path is expected as the absolute path inside the folder, converted to
        // the ANSI code page. A cancelled dialog answers with an empty path.
        const std::string expected = c.path.empty() ? "" : gbk((folder / c.path).string());
        EXPECT_EQ(answer.path, expected);
        EXPECT_EQ(shownTitle, "选择文件");
        EXPECT_EQ(filters, c.filters);
        EXPECT_EQ(initial, c.initial);
    }
}

TEST_F(QtFileDialogs, ANameTheCodePageCannotHoldIsAskedAgain) {
    // U+1D11E is not in code page 936: the control would get '?' for it.
    onWindow("file", [&](QDialog& dialog) {
        // The order of events is: the unrepresentable name is typed and Enter pressed, the message
        // box appears and OK is clicked, then a file dialog appears again and gets a plain name.
        // Each handler is registered before the step that triggers its window.
        onWindow("box", [&](QDialog& box) {
            EXPECT_EQ(utf8(box.findChild<QLabel*>("text")->text()),
                      "文件名中有当前代码页无法表示的字符，请另选一个文件。");
            click("ok")(box);
            onWindow("file", pick("plain.p7"));
        });
        pick("\xF0\x9D\x84\x9E.p7")(dialog);
    });
    const ui::FileDialogAnswer answer = ui->fileDialog({ui::FileDialogKind::Save, gbk("保存"), "*.*", "", ui::SAVE_DIALOG_FLAGS});
    EXPECT_EQ(answer.kind, ui::FileDialogAnswer::Kind::Chosen);
    // The name is ASCII, so the path needs no code page conversion.
    EXPECT_EQ(answer.path, (folder / "plain.p7").string());
}

// No handler is registered, so every window is left unanswered until the 200 ms timeout closes it.
TEST(QtTimeout, AWindowNobodyAnswersIsClosed) {
    ui::qt::Options options;
    options.timeout = std::chrono::milliseconds(200);
    options.portal = false;
    auto windows = ui::qt::makeQtUserInterface(options);
    // The timeout gives the same answers as closing the window: No for a question box, Deny for
    // consent, and no secret.
    EXPECT_EQ(windows->messageBox({"t", "c", ui::Buttons::YesNo}), ui::Button::No);
    EXPECT_EQ(windows->askConsent({"https://bank.example"}), ui::Consent::Deny);
    const ui::SecretAnswer secret = windows->askSecret(secretFor("T", ui::SecretKind::Pin));
    EXPECT_FALSE(secret.ok);
}

}  // namespace
