// `quillmark sign`, `verify`, `encrypt`, `decrypt`, `hash` and `base64`:
// the real host over a home with the test PKI, its messages checked by the
// openssl command, and openssl's messages read by the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encoding/base64.h"
#include "platform/codepage/codepage.h"
#include "platform/crypto/store.h"
#include "support/host_runner.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr char TEXT[] = "转账一百元 to account 6222";

class MessageCommandTest : public HomeTest {
protected:
    void SetUp() override {
        user = pki.user("Test User").serial("1001").install();
        files = pki.exportFiles(user);
        chain = file("chain.pem", pki.root().pem() + pki.intermediate().pem());
        text = file("text.txt", TEXT);
        gbk = file("text.gbk", codepage::ansiFromUtf8(TEXT));
    }

    HostRun quillmark(const std::vector<std::string>& arguments, const std::map<int, std::string>& inputs = {}) {
        return runHost(home.path(), arguments, {}, inputs);
    }
    ProcessRun openssl(const std::vector<std::string>& arguments) {
        std::vector<std::string> words{"openssl"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return runProcess(words, home.path() / "openssl");
    }
    std::string file(const std::string& name, std::string_view contents) {
        const fs::path path = home.path() / "files" / name;
        writeFile(path, contents);
        return path.string();
    }
    std::string path(const std::string& name) { return (home.path() / "files" / name).string(); }

    TestPki pki{home};
    PkiCert user;
    ExportedFiles files;
    std::string chain, text, gbk;
};

TEST_F(MessageCommandTest, SignedMessagesVerifyWithOpenssl) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string inform;   // for openssl
        std::string content;  // the detached content openssl is given; empty: attached
    };
    const Case cases[] = {
        {"attached, Base64 text", {"--dn", "CN=Test User", text}, "", ""},
        {"attached, PEM", {"--dn", "Test User", "--pem", text}, "PEM", ""},
        {"detached, DER", {"--detached", "--der", "--dn", "CN=Test User", text}, "DER", gbk},
        // The bytes as they are: no code page in between.
        {"binary", {"--binary", "--der", "--dn", "CN=Test User", text}, "DER", ""},
        {"by serial number and issuer",
         {"--serial", "1001", "--issuer", "C=CN, O=Quillmark Test, CN=Quillmark Test CA", "--der", text}, "DER", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"sign", "-o", path("signed")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const HostRun signedRun = quillmark(arguments);
        ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
        EXPECT_EQ(signedRun.out, "");

        std::string message = readFile(path("signed"));
        if (c.inform.empty()) {
            // The control's own form: wrapped Base64, which openssl takes as DER once decoded.
            EXPECT_EQ(message.substr(64, 1), "\n");
            std::string der;
            ASSERT_EQ(encoding::decodeBase64Wrapped(message, der), 0);
            message = der;
        }
        std::vector<std::string> verify{"cms", "-verify", "-binary", "-inform", c.inform.empty() ? "DER" : c.inform,
                                        "-in", file("message", message), "-CAfile", chain, "-purpose", "any",
                                        "-out", path("content")};
        if (!c.content.empty()) verify.insert(verify.end(), {"-content", c.content});
        const ProcessRun verified = openssl(verify);
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        const bool binary = c.name == std::string("binary");
        EXPECT_EQ(readFile(path("content")), binary ? TEXT : readFile(gbk));
    }
}

TEST_F(MessageCommandTest, OpensslMessagesVerifyHere) {
    const auto opensslSign = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments{"cms", "-sign", "-binary", "-md", "sha1", "-in", gbk, "-signer",
                                           files.certPem.string(), "-inkey", files.keyPem.string(), "-out",
                                           path("signed")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ProcessRun run = openssl(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return path("signed");
    };
    struct Case {
        const char* name;
        std::vector<std::string> opensslOptions;
        std::vector<std::string> verifyOptions;  // after the message
        std::string content;                     // what -o gets; empty: nothing written
    };
    const Case cases[] = {
        {"attached DER", {"-nodetach", "-outform", "DER", "-noattr"}, {"-o", path("out")}, TEXT},
        // openssl's PEM is a CMS block, with signed attributes.
        {"attached PEM", {"-nodetach", "-outform", "PEM"}, {"-o", path("out"), "--binary"}, readFile(gbk)},
        {"detached", {"-outform", "DER"}, {"--content", text}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("out"));
        std::vector<std::string> arguments{"verify", opensslSign(c.opensslOptions)};
        arguments.insert(arguments.end(), c.verifyOptions.begin(), c.verifyOptions.end());
        const HostRun run = quillmark(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out,
                  "signer       C=CN, O=Quillmark Test, CN=Test User\n"
                  "issuer       C=CN, O=Quillmark Test, CN=Quillmark Test CA\n"
                  "serial       1001\n"
                  "valid from   2020年01月01日 00:00:00(格林威治时间)\n"
                  "valid to     2049年12月31日 23:59:59(格林威治时间)\n"
                  "result       0 success\n");
        EXPECT_EQ(fs::exists(path("out")) ? readFile(path("out")) : "", c.content);
    }

    // The content with one byte changed: a bad signature, exit status 1.
    opensslSign({"-outform", "DER", "-noattr"});
    const HostRun tampered = quillmark({"verify", path("signed"), "--content", file("other.txt", "转账一千元")});
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_NE(tampered.out.find("result       -10010 bad signature\n"), std::string::npos) << tampered.out;
}

TEST_F(MessageCommandTest, EnvelopesOpenWithOpensslAndTheOtherWayRound) {
    // The recipient is looked for in ca, root and addressbook.
    ASSERT_NE(crypto::Store::openSystem("addressbook")->add(user.der()), nullptr);

    const HostRun sealed = quillmark({"encrypt", "--to", "CN=Test User", "--der", text, "-o", path("envelope")});
    ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
    // RC4 lives in openssl's legacy provider.
    const ProcessRun opened = openssl({"cms", "-decrypt", "-inform", "DER", "-in", path("envelope"), "-inkey",
                                       files.keyPem.string(), "-provider", "legacy", "-provider", "default"});
    EXPECT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_EQ(opened.out, readFile(gbk));
    const HostRun back = quillmark({"decrypt", path("envelope")});
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(back.out, TEXT);

    for (const std::string cipher : {"-aes128", "-des3"}) {
        SCOPED_TRACE(cipher);
        const ProcessRun made = openssl({"cms", "-encrypt", cipher, "-binary", "-in", gbk, "-outform", "PEM", "-out",
                                         path("theirs.pem"), files.certPem.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const HostRun run = quillmark({"decrypt", path("theirs.pem")});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, TEXT);
    }

    // Signed, then enveloped: decrypt --verify names the signer.
    const HostRun both = quillmark({"encrypt", "--sign", "--dn", "CN=Test User", "--to", "CN=Test User", text, "-o",
                                    path("signed-envelope")});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    const HostRun verified = quillmark({"decrypt", "--verify", path("signed-envelope")});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.out, TEXT);
    EXPECT_NE(verified.err.find("signer       C=CN, O=Quillmark Test, CN=Test User\n"), std::string::npos);
}

TEST_F(MessageCommandTest, HashAndBase64AreTheControlsForms) {
    const std::string gbkText = readFile(gbk);
    const ProcessRun digest = openssl({"dgst", "-sha1", "-binary", gbk});
    ASSERT_EQ(digest.exitCode, 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<int, std::string> inputs;
        std::string out;
    };
    const Case cases[] = {
        {"hash of text: its GBK bytes", {"hash", text}, {}, encoding::encodeBase64Wrapped(digest.out)},
        {"hash of bytes", {"hash", "--binary", gbk}, {}, encoding::encodeBase64Wrapped(digest.out)},
        {"hash in hex, from standard input", {"hash", "--hex"}, {{0, "abc"}}, "a9993e364706816aba3e25717850c26c9cd0d89d\n"},
        {"base64 of text", {"base64", text}, {}, encoding::encodeBase64Wrapped(gbkText)},
        {"base64 on one line", {"base64", "--plain", "-"}, {{0, std::string(60, 'x')}},
         encoding::encodeBase64Plain(std::string(60, 'x')) + "\n"},
        {"base64 decoded to text", {"base64", "-d"}, {{0, encoding::encodeBase64Wrapped(gbkText)}}, TEXT},
        {"base64 decoded to bytes", {"base64", "--decode", "--binary"}, {{0, "1tDOxA=="}}, "\xD6\xD0\xCE\xC4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = quillmark(c.arguments, c.inputs);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(MessageCommandTest, BadInputIsRefusedBeforeAnythingIsSigned) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string error;
    };
    const Case cases[] = {
        // Signing text that the code page would change signs something else.
        {"text the code page cannot hold", {"sign", "--dn", "Test User", file("emoji.txt", "pay 😀")}, 2,
         "cannot hold; --binary"},
        {"text that is not UTF-8", {"hash", gbk}, 2, "is not UTF-8 text"},
        {"empty input", {"sign", "--dn", "Test User", file("empty.txt", "")}, 2, "nothing to sign"},
        // The control takes at most five partial DNs.
        {"six partial DNs", {"sign", "--dn", "a|b|c|d|e|f", text}, 2, "more than 5 partial DNs"},
        {"DN and serial", {"sign", "--dn", "Test User", "--serial", "1001", text}, 2, "excludes"},
        {"issuer without serial", {"sign", "--issuer", "CN=X", text}, 2, "requires"},
        {"DER and PEM", {"sign", "--der", "--pem", text}, 2, "excludes"},
        {"no such signer", {"sign", "--dn", "CN=Nobody", text}, 1, "-10005 no certificate was found or chosen"},
        {"not a message", {"verify", text}, 2, "is not a message"},
        {"damaged PEM", {"verify", file("bad.pem", "-----BEGIN PKCS7-----\n%%%\n-----END PKCS7-----\n")}, 2,
         "no PKCS7 or CMS PEM block"},
        {"Base64 cut inside a group", {"base64", "-d", file("cut.b64", "1tDOx")}, 2, "ends inside a group"},
        {"no recipient", {"encrypt", "--to", "CN=Nobody", text}, 1, "-10005"},
        {"missing input", {"hash", path("absent")}, 2, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = quillmark(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
