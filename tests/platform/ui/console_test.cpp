/*
 * Runs the console user interface with a pipe as its keyboard and in-memory streams as its screen
 * and error output, with the ANSI code page set to GBK for each test. Requests carry GBK text, and
 * the screen shows it as UTF-8. Typed answers are read line by line and bad lines are asked again;
 * end of input gives the cautious answer. With no terminal, each request and its default answer
 * are reported on the error stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/ui/console.h"

namespace {

const std::string ZHONGWEN = "\xd6\xd0\xce\xc4";  // 中文, GBK
const std::string ZHANGSAN = "\xd5\xc5\xc8\xfd";  // 张三, GBK

// What the console writes, collected in memory.
class Capture {
public:
    // open_memstream keeps data_ and size_ up to date as the stream grows; they can be relied on
    // only after a flush.
    Capture() : file_(open_memstream(&data_, &size_)) {}
    // The buffer belongs to the caller once the stream is closed, so fclose must come before free.
    ~Capture() {
        std::fclose(file_);
        std::free(data_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// A terminal whose keyboard is a pipe holding `typed`, closed after it.
class Terminal {
public:
    // All input is written before anything reads it, so typed must fit in the pipe's buffer.
    // Closing the write end makes reads hit end of file after the last line.
    explicit Terminal(const std::string& typed) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        if (::write(fds[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            throw std::runtime_error("pipe write");
        ::close(fds[1]);
        input_ = ::fdopen(fds[0], "r");
        // The console reads from input_ and writes to the screen and errors captures.
        console = ui::makeConsoleUserInterface({input_, screen.file(), errors.file()});
    }
    ~Terminal() { std::fclose(input_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    Capture screen, errors;
    std::unique_ptr<ui::UserInterface> console;

private:
    std::FILE* input_ = nullptr;
};

class ConsoleTest : public ::testing::Test {
protected:
    // GBK is the ANSI code page during each test, and 0 is set afterwards.
    void SetUp() override { codepage::setAnsiCodePage(codepage::CP_GBK); }
    void TearDown() override { codepage::setAnsiCodePage(0); }
};

TEST_F(ConsoleTest, ChooserIsAnsweredByNumber) {
    // A word, a number off the list and an over-long line are asked again.
    Terminal terminal("first\n3\n" + std::string(10000, '9') + "\n2\n");
    auto answer = terminal.console->chooseCertificate(
        {203, ZHONGWEN, "CN=" + ZHANGSAN, {"CN=" + ZHANGSAN, "CN=\x1b[2Jx"}, 48});
    EXPECT_TRUE(answer.ok);
    // Of the answers, "first", "3" and the over-long line are rejected; 2 picks the second entry,
    // reported as index 1.
    EXPECT_EQ(answer.index, 1);

    std::string shown = terminal.screen.text();
    EXPECT_NE(shown.find("中文\nCN=张三\n  1. CN=张三\n  2. CN=?[2Jx\n"), std::string::npos) << shown;
    // The escape sequence from the entry never reaches the terminal.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_TRUE(terminal.errors.text().empty());
}

// "maybe" is rejected and Y answers Yes. The PIN is read but never shown. An empty line accepts
// the initial name, and a typed UTF-8 path comes back in GBK bytes.
TEST_F(ConsoleTest, TypedAnswers) {
    Terminal terminal("maybe\nY\n1234\n\n" "c:\\" "\xe7\x9b\xae\xe5\xbd\x95" "\\a.p7\n");
    EXPECT_EQ(terminal.console->messageBox({"t", "c", ui::Buttons::YesNo}), ui::Button::Yes);
    auto pin = terminal.console->askSecret({"token", ui::SecretKind::Pin, ""});
    EXPECT_TRUE(pin.ok);
    EXPECT_EQ(pin.secret, "1234");
    // Enter takes the initial name.
    auto save = terminal.console->fileDialog({ui::FileDialogKind::Save, "t", "", "a.p7", 0});
    EXPECT_EQ(save.kind, ui::FileDialogAnswer::Kind::Chosen);
    EXPECT_EQ(save.path, "a.p7");
    // A typed UTF-8 name comes back in ANSI.
    auto open = terminal.console->fileDialog({ui::FileDialogKind::Open, "t", "", "", 0});
    EXPECT_EQ(open.kind, ui::FileDialogAnswer::Kind::Chosen);
    EXPECT_EQ(open.path, "c:\\\xc4\xbf\xc2\xbc\\a.p7");
    EXPECT_EQ(terminal.screen.text().find("1234"), std::string::npos);
}

// With nothing to read, an OK box still answers Ok, a yes/no box answers No, and every other
// request cancels or denies.
TEST_F(ConsoleTest, EndOfInputCancels) {
    Terminal terminal("");
    auto& console = *terminal.console;
    EXPECT_EQ(console.messageBox({"t", "c", ui::Buttons::Ok}), ui::Button::Ok);
    EXPECT_EQ(console.messageBox({"t", "c", ui::Buttons::YesNo}), ui::Button::No);
    auto chosen = console.chooseCertificate({104, "c", "", {}, 0});
    EXPECT_FALSE(chosen.ok);
    EXPECT_EQ(chosen.index, -1);
    EXPECT_EQ(console.fileDialog({ui::FileDialogKind::Save, "t", "", "a.p7", 0}).kind,
              ui::FileDialogAnswer::Kind::Cancelled);
    EXPECT_FALSE(console.askSecret({"token", ui::SecretKind::PassPhrase, ""}).ok);
    EXPECT_EQ(console.askConsent({"https://bank.example"}), ui::Consent::Deny);
}

// "what" is rejected, then l answers Always, a answers Allow and an empty line denies. The PIN
// prompt then reaches end of input, and its screen text must show the origin, the retry note and
// the low-tries note.
TEST_F(ConsoleTest, ConsentIsTypedAndTheOriginShownWithEveryRequest) {
    Terminal terminal("what\nl\na\n\n");
    auto& console = *terminal.console;
    EXPECT_EQ(console.askConsent({"https://bank.example"}), ui::Consent::Always);
    EXPECT_EQ(console.askConsent({"https://bank.example"}), ui::Consent::Allow);
    EXPECT_EQ(console.askConsent({"https://bank.example"}), ui::Consent::Deny);  // Enter denies

    ui::SecretRequest pin{"token", ui::SecretKind::Pin, ""};
    pin.origin = "https://bank.example";
    pin.retry = true;
    pin.tries = ui::PinTries::CountLow;
    EXPECT_FALSE(console.askSecret(pin).ok);
    const std::string screen = terminal.screen.text();
    EXPECT_NE(screen.find("[consent] https://bank.example asks to use Quillmark"), std::string::npos);
    EXPECT_NE(screen.find("[PIN] (https://bank.example) token\nThe PIN was wrong.\nFew tries are left"),
              std::string::npos)
        << screen;
}

// With no input or screen stream, each request goes to the error stream along with the answer
// chosen: No for yes/no, OK for a plain box, and Cancel for the chooser, the file dialog and the
// secret.
TEST_F(ConsoleTest, WithoutATerminalSafeDefaultsAreReported) {
    Capture errors;
    auto console = ui::makeConsoleUserInterface({nullptr, nullptr, errors.file()});

    EXPECT_EQ(console->messageBox({"\xc8\xb7\xb6\xa8\xa3\xbf", ZHONGWEN, ui::Buttons::YesNo, ui::Icon::Question}),
              ui::Button::No);
    // A 1 MiB title of 0xFF bytes, which is not valid GBK, still gets Ok.
    EXPECT_EQ(console->messageBox({std::string(1 << 20, '\xff'), "c"}), ui::Button::Ok);  // long, not valid GBK
    auto chosen = console->chooseCertificate({203, "c", "e", {"CN=" + ZHANGSAN}, 6});
    EXPECT_FALSE(chosen.ok);
    EXPECT_EQ(chosen.index, -1);
    // The filter is NUL-separated and ends in a double NUL; it is shown as "All | *.*".
    EXPECT_EQ(console->fileDialog({ui::FileDialogKind::Open, "Open", std::string("All\0*.*\0\0", 9), "", 0}).kind,
              ui::FileDialogAnswer::Kind::Cancelled);
    EXPECT_FALSE(console->askSecret({"token", ui::SecretKind::Pin, ZHONGWEN}).ok);

    std::string text = errors.text();
    // rfind(..., 0) returning 0 checks that the error text starts with the first report.
    EXPECT_EQ(text.rfind("[question] 中文\n确定？\n-> no terminal: answered No\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("-> no terminal: answered OK\n"), std::string::npos);
    EXPECT_NE(text.find("[certificate] c\ne\n  1. CN=张三\n-> no terminal: answered Cancel\n"), std::string::npos);
    EXPECT_NE(text.find("[open file] Open\nTypes: All | *.*\n-> no terminal: answered Cancel\n"), std::string::npos);
    EXPECT_NE(text.find("[PIN] token\n中文\n-> no terminal: answered Cancel\n"), std::string::npos);
}

}  // namespace
