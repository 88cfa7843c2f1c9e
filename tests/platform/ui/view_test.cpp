// The rules behind the windows, without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/ui/backend.h"
#include "platform/ui/view.h"

namespace {

// Each test runs with GBK as the process-wide ANSI code page, which is reset to 0 afterwards.
class ViewTest : public ::testing::Test {
protected:
    void SetUp() override { codepage::setAnsiCodePage(codepage::CP_GBK); }
    void TearDown() override { codepage::setAnsiCodePage(0); }
};

// parseFilter reads either a bare list of patterns split on ';' or NUL-separated pairs of
// description and pattern. In a bare list, the whole list is also the name, with control
// characters turned into spaces. "*.*" becomes the pattern "*", and when no pattern is left, one
// filter named "*.*" that matches "*" is used.
TEST_F(ViewTest, FilterTexts) {
    struct Case {
        const char* name;
        std::string filter;  // ANSI, as the control passes it
        std::vector<ui::view::FileFilter> expected;
    };
    using F = ui::view::FileFilter;
    const Case cases[] = {
        {"every file", "*.*", {F{"*.*", {"*"}}}},
        {"bare list", "*.txt;*.p7", {F{"*.txt;*.p7", {"*.txt", "*.p7"}}}},
        // The list is the filter's name too: one line, as every name is.
        {"bare list with a control character", "*.txt;\x1b*.p7", {F{"*.txt; *.p7", {"*.txt", "\x1b*.p7"}}}},
        {"pairs", codepage::ansiFromUtf8("文本") + std::string("\0*.txt\0", 7) + codepage::ansiFromUtf8("全部") +
                      std::string("\0*.*\0\0", 6),
         {F{"文本", {"*.txt"}}, F{"全部", {"*"}}}},
        {"pairs without the final NUL", std::string("Text\0*.txt", 10), {F{"Text", {"*.txt"}}}},
        // A description without its pattern is dropped, as the platform
        // drops it; with nothing left the dialog shows every file.
        {"description alone", std::string("Text\0\0", 6), {F{"*.*", {"*"}}}},
        {"empty", "", {F{"*.*", {"*"}}}},
        {"only separators", ";;", {F{"*.*", {"*"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names come back in UTF-8 even though the filter is given in ANSI, as the "pairs"
        // case shows.
        const auto filters = ui::view::parseFilter(c.filter);
        ASSERT_EQ(filters.size(), c.expected.size());
        for (size_t i = 0; i < filters.size(); ++i) {
            EXPECT_EQ(filters[i].name, c.expected[i].name);
            EXPECT_EQ(filters[i].patterns, c.expected[i].patterns);
        }
    }
}

// The origin comes first, joined to the caption by " - ", and with neither a caption nor an origin
// a fixed default title is used. Control characters such as \n and ESC each become a space, and
// \xff becomes U+FFFD.
TEST_F(ViewTest, TitlesPathsAndAnswers) {
    EXPECT_EQ(ui::view::windowTitle("选择证书", ""), "选择证书");
    EXPECT_EQ(ui::view::windowTitle("选择证书", "https://bank.example"), "https://bank.example - 选择证书");
    EXPECT_EQ(ui::view::windowTitle("", ""), "Quillmark");
    // One line, whatever the page put in its caption.
    EXPECT_EQ(ui::view::windowTitle("a\nb\x1b[2J\xff", ""), "a b [2J\xEF\xBF\xBD");

    // ansiPath converts a UTF-8 path to ANSI. It gives nullopt for a character that has no form in
    // the code page, for an embedded NUL, and for an empty path.
    EXPECT_EQ(ui::view::ansiPath("/tmp/签名.p7"), codepage::ansiFromUtf8("/tmp/签名.p7"));
    EXPECT_EQ(ui::view::ansiPath("/tmp/\xF0\x9F\x94\x91.p7"), std::nullopt);  // not in code page 936
    EXPECT_EQ(ui::view::ansiPath(std::string("/tmp/a\0b", 8)), std::nullopt);
    EXPECT_EQ(ui::view::ansiPath(""), std::nullopt);

    const ui::ChooserRequest chooser{203, "c", "e", {"a", "b"}};
    struct Case {
        bool accepted;
        int current;
        bool ok;
        int index;
    };
    // With two entries, index 2 is out of range and, like -1, yields ok with index -1; a rejected
    // dialog gives not ok with -1 whatever is selected.
    for (const Case& c : {Case{true, 1, true, 1}, Case{true, -1, true, -1}, Case{true, 2, true, -1},
                          Case{false, 1, false, -1}}) {
        const ui::ChooserAnswer answer = ui::view::chooserAnswer(chooser, c.accepted, c.current);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.index, c.index);
    }

    // Saving with flags 0x2802 asks to confirm an overwrite, and the given name is kept as the
    // initial name.
    const ui::view::File save = ui::view::fileDialog({ui::FileDialogKind::Save, "t", "*.*", "a.p7", 0x2802});
    EXPECT_TRUE(save.confirmOverwrite);
    EXPECT_EQ(save.initialName, "a.p7");
    // Only the last component of the name is kept, split at both '\\' and '/'.
    EXPECT_EQ(ui::view::fileDialog({ui::FileDialogKind::Save, "t", "", "c:\\out/x\\y.p7", 0}).initialName, "y.p7");
    EXPECT_FALSE(ui::view::fileDialog({ui::FileDialogKind::Save, "t", "*.*", "a", 0}).confirmOverwrite);
    EXPECT_TRUE(ui::view::fileDialog({ui::FileDialogKind::Open, "t", "*.*", "", 0x1800}).mustExist);
}

// These cases show the order of choice: a requested backend first, then answers (Scripted), then
// the bridge (Qt), then a terminal (Console), then a display (Qt), and Console when there is none
// of these.
TEST(Backend, TheAutomaticChoice) {
    struct Case {
        const char* name;
        std::optional<ui::Backend> asked;
        ui::Surroundings here;
        ui::Backend expected;
    };
    using B = ui::Backend;
    auto at = [](bool terminal, bool display, bool bridge, bool answers) {
        ui::Surroundings here;
        here.terminal = terminal;
        here.display = display;
        here.bridge = bridge;
        here.answers = answers;
        return here;
    };
    const Case cases[] = {
        {"a terminal", std::nullopt, at(true, true, false, false), B::Console},
        {"a display and no terminal", std::nullopt, at(false, true, false, false), B::Qt},
        {"neither: the console's safe defaults", std::nullopt, at(false, false, false, false), B::Console},
        {"answers win", std::nullopt, at(true, true, false, true), B::Scripted},
        {"the bridge shows windows", std::nullopt, at(true, false, true, false), B::Qt},
        {"the bridge with answers", std::nullopt, at(false, true, true, true), B::Scripted},
        {"asked for", B::Console, at(false, true, true, false), B::Console},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::chooseBackend(c.asked, c.here), c.expected);
    }
    // parseBackend inverts backendName for all three backends, and it rejects "Qt" and the empty
    // string.
    for (B backend : {B::Console, B::Qt, B::Scripted}) EXPECT_EQ(ui::parseBackend(ui::backendName(backend)), backend);
    EXPECT_EQ(ui::parseBackend("Qt"), std::nullopt);
    EXPECT_EQ(ui::parseBackend(""), std::nullopt);
}

TEST(Backend, MakesTheScriptedInterfaceWithItsAnswers) {
    // For the Scripted backend, the result holds a raw scripted pointer to the same object that ui
    // owns, with the parsed answers already queued; for other backends that pointer is null.
    ui::MadeUserInterface made = ui::makeUserInterface(ui::Backend::Scripted, {*ui::parseScriptedAnswer("yes")});
    ASSERT_NE(made.scripted, nullptr);
    EXPECT_EQ(made.scripted, made.ui.get());
    EXPECT_EQ(made.ui->messageBox({"t", "c", ui::Buttons::YesNo}), ui::Button::Yes);
    EXPECT_EQ(ui::makeUserInterface(ui::Backend::Console).scripted, nullptr);
}

}  // namespace
