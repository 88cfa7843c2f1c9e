// `quillmark store` end to end: the real host over a home of its own, fed
// with files made by a test PKI that lives in a second home, and the result
// read back through the platform's own stores.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/errors.h"
#include "platform/crypto/library.h"
#include "platform/crypto/messages.h"
#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/provider.h"
#include "platform/crypto/store.h"
#include "support/host_runner.h"
#include "support/softhsm.h"
#include "support/test_pki.h"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using testing_support::HostRun;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::SOFTHSM_MODULE;
using testing_support::SoftHsm;
using testing_support::TEST_PROVIDER;
using testing_support::TestHome;
using testing_support::TestPki;
using testing_support::writeFile;

std::string crlPem(const crypto::Crl& crl) {
    crypto::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_X509_CRL(bio.get(), crl.x509Crl()), 1);
    const char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// A PKCS #12 file as older exporters write them: certificates under 40-bit
// RC2, the key under 3DES.
std::string legacyPkcs12(const PkiCert& cert, const std::string& password) {
    crypto::UniquePtr<PKCS12> p12(PKCS12_create_ex(password.c_str(), cert.label.c_str(), cert.key.get(), cert.x509(),
                                                   nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                   NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0, crypto::libraryContext(),
                                                   nullptr));
    EXPECT_NE(p12, nullptr);
    return crypto::encodeDer(i2d_PKCS12, p12.get());
}

crypto::UniquePtr<EVP_PKEY> readKey(const fs::path& file, const std::string& passphrase) {
    const std::string pem = readFile(file);
    crypto::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return crypto::UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey_ex(
        bio.get(), nullptr, nullptr, const_cast<char*>(passphrase.c_str()), crypto::libraryContext(), nullptr));
}

fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class StoreCommandTest : public ::testing::Test {
protected:
    // The host's home. The test PKI is made in a home of its own (installed
    // last, so its context is the current one), so that the host's stores
    // hold only what the commands put there.
    TestHome home;
    TestHome pkiHome;
    TestPki pki{pkiHome};

    HostRun store(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "store");
        return testing_support::runHost(home.path(), arguments);
    }

    // A store of the host's home, read in the test's own context.
    std::unique_ptr<crypto::Store> open(std::string_view name) {
        platform::ScopedContext scope(home.context());
        auto opened = crypto::Store::openSystem(name);
        EXPECT_NE(opened, nullptr) << name;
        return opened;
    }

    std::vector<std::string> dersIn(std::string_view name) {
        std::vector<std::string> ders;
        const auto opened = open(name);
        for (const auto& cert : opened->certificates()) ders.push_back(cert->der());
        return ders;
    }

    fs::path file(const std::string& name, std::string_view contents) {
        const fs::path path = pkiHome.path() / "in" / name;
        writeFile(path, contents);
        return path;
    }

    std::vector<std::string> containers() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(home.path() / "keys", ignored)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(StoreCommandTest, Pkcs12ImportFilesTheKeyAndItsProperty) {
    const PkiCert user = pki.user("Test User").withoutKey().inNoStore().install();
    const auto exported = pki.exportFiles(user, "s3cret", /*withChain=*/true);
    struct Case {
        std::string name;
        std::string p12;
        std::vector<std::string> options;
        std::string passphrase;  // what the key file is encrypted under
        bool withChain;
        bool rootTrusted;
    };
    const Case cases[] = {
        {"modern", readFile(exported.pkcs12), {"--trust-root"}, "", true, true},
        {"legacy RC2 and 3DES", legacyPkcs12(user, "s3cret"), {}, "", false, false},
        {"protected", readFile(exported.pkcs12), {"--protect", "pass phrase", "--trust-root"}, "pass phrase", true, true},
        // Without --trust-root (and without a terminal to say yes) the
        // root that came with the file is no trust anchor.
        {"root not trusted", readFile(exported.pkcs12), {}, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome fresh;
        std::vector<std::string> arguments{"store", "import", file("user.p12", c.p12).string(), "--password", "s3cret"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const HostRun run = testing_support::runHost(fresh.path(), arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;

        const fs::path folder = fresh.path() / "keys" / "Test User";
        const fs::path keyFile = folder / "exchange.pem";
        EXPECT_NE(run.out.find("key container \"Test User\" created: exchange key, " +
                               std::string(c.passphrase.empty() ? "unencrypted" : "protected by a pass phrase") +
                               ", " + keyFile.string() + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("certificate 0001-Test_User added to store my: C=CN, O=Quillmark Test, CN=Test User\n"),
                  std::string::npos)
            << run.out;

        platform::ScopedContext scope(fresh.context());
        const auto my = crypto::Store::openSystem("my");
        ASSERT_NE(my, nullptr);
        ASSERT_EQ(my->certificates().size(), 1u);
        const auto& cert = my->certificates().front();
        EXPECT_EQ(cert->der(), user.der());
        ASSERT_TRUE(cert->keyProvInfo().has_value());
        EXPECT_EQ(*cert->keyProvInfo(),
                  (crypto::KeyProvInfo{TEST_PROVIDER, crypto::PROV_RSA_FULL, "Test User", crypto::AT_KEYEXCHANGE}));

        EXPECT_EQ(permissionsOf(folder), fs::perms::owner_all);
        EXPECT_EQ(permissionsOf(keyFile), fs::perms::owner_read | fs::perms::owner_write);
        const std::string pem = readFile(keyFile);
        EXPECT_TRUE(pem.starts_with(c.passphrase.empty() ? "-----BEGIN PRIVATE KEY-----\n"
                                                         : "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"))
            << pem.substr(0, 40);
        const auto key = readKey(keyFile, c.passphrase);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), user.key.get()), 1);
        if (!c.passphrase.empty()) {
            EXPECT_EQ(readKey(keyFile, "wrong"), nullptr);
        }

        // The issuers that came with it, each where it belongs.
        const auto root = crypto::Store::openSystem("root");
        const auto ca = crypto::Store::openSystem("ca");
        if (c.withChain && c.rootTrusted) {
            ASSERT_EQ(root->certificates().size(), 1u);
            EXPECT_EQ(root->certificates().front()->der(), pki.root().der());
            ASSERT_EQ(ca->certificates().size(), 1u);
            EXPECT_EQ(ca->certificates().front()->der(), pki.intermediate().der());
        } else if (c.withChain) {
            EXPECT_TRUE(root->certificates().empty());
            std::vector<std::string> inCa;
            for (const auto& held : ca->certificates()) inCa.push_back(held->der());
            std::sort(inCa.begin(), inCa.end());
            std::vector<std::string> expected{pki.root().der(), pki.intermediate().der()};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(inCa, expected);
            EXPECT_NE(run.out.find("root certificate not trusted (--trust-root trusts it), so it goes to store ca: "
                                   "C=CN, O=Quillmark Test, CN=Quillmark Test Root\n"),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.err.find("Trust this certificate as a root?"), std::string::npos) << run.err;
        } else {
            EXPECT_TRUE(root->certificates().empty());
            EXPECT_TRUE(ca->certificates().empty());
        }
    }
}

TEST_F(StoreCommandTest, ListShowsNameStringsSerialFormKeysAndCrls) {
    const PkiCert user = pki.user("Zhang San")
                             .subject({{"C", "CN"}, {"O", "Bank, Ltd."}, {"OU", "Branch"}, {"CN", "张三"}})
                             .serial("01A20F3B44")
                             .withoutKey()
                             .inNoStore()
                             .install();
    const auto exported = pki.exportFiles(user, "pw", /*withChain=*/true);
    const auto crl = pki.revoke(user);
    ASSERT_EQ(store({"import", exported.pkcs12.string(), "--password", "pw", "--trust-root"}).exitCode, 0);
    const HostRun imported = store({"import", file("ca.crl", crl->der()).string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    const HostRun listed = store({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "store ca\n"
              "  certificate 0001-Quillmark_Test_CA\n"
              "    subject      C=CN, O=Quillmark Test, CN=Quillmark Test CA\n"
              "    issuer       C=CN, O=Quillmark Test, CN=Quillmark Test Root\n"
              "    serial       02\n"
              "    valid from   2015-01-01 00:00:00 UTC\n"
              "    valid to     2049-12-31 23:59:59 UTC\n"
              "    key          none\n"
              "  crl 0002-Quillmark_Test_CA\n"
              "    issuer       C=CN, O=Quillmark Test, CN=Quillmark Test CA\n"
              "    this update  2020-06-01 00:01:00 UTC\n"
              "    next update  2049-12-31 23:59:59 UTC\n"
              "    entries      1\n"
              "\n"
              "store my\n"
              "  certificate 0001-__\n"
              "    subject      C=CN, O=\"Bank, Ltd.\", OU=Branch, CN=张三\n"
              "    issuer       C=CN, O=Quillmark Test, CN=Quillmark Test CA\n"
              "    serial       01A2 0F3B 44\n"
              "    valid from   2020-01-01 00:00:00 UTC\n"
              "    valid to     2049-12-31 23:59:59 UTC\n"
              "    key          provider \"Microsoft Enhanced Cryptographic Provider v1.0\" (type 1), container "
              "\"张三\", exchange key: key file present\n"
              "\n"
              "store root\n"
              "  certificate 0001-Quillmark_Test_Root\n"
              "    subject      C=CN, O=Quillmark Test, CN=Quillmark Test Root\n"
              "    issuer       C=CN, O=Quillmark Test, CN=Quillmark Test Root\n"
              "    serial       01\n"
              "    valid from   2015-01-01 00:00:00 UTC\n"
              "    valid to     2049-12-31 23:59:59 UTC\n"
              "    key          none\n");

    // One store, and one that is not there (listing never makes it).
    EXPECT_TRUE(store({"list", "ROOT"}).out.starts_with("store root\n  certificate 0001-Quillmark_Test_Root\n"));
    EXPECT_EQ(store({"list", "addressbook"}).out, "store addressbook\n  empty\n");
    EXPECT_FALSE(fs::exists(home.path() / "stores" / "addressbook"));
}

TEST_F(StoreCommandTest, ListTellsWhereEachKeyStands) {
    struct Case {
        std::string name;
        crypto::KeyProvInfo info;
        std::string keyFile;  // made inside the container; empty: no container at all
        std::string expected;
    };
    const Case cases[] = {
        {"exchange key there", {TEST_PROVIDER, 1, "a", crypto::AT_KEYEXCHANGE}, "exchange.pem",
         "container \"a\", exchange key: key file present"},
        {"signature key there", {TEST_PROVIDER, 1, "b", crypto::AT_SIGNATURE}, "signature.pem",
         "container \"b\", signature key: key file present"},
        // The provider reads signature.pem for key spec 2, not exchange.pem.
        {"other key spec's file", {TEST_PROVIDER, 1, "c", crypto::AT_SIGNATURE}, "exchange.pem",
         "container \"c\", signature key: key file missing"},
        {"container deleted", {TEST_PROVIDER, 1, "d", crypto::AT_KEYEXCHANGE}, "",
         "container \"d\", exchange key: container missing"},
        {"base provider", {"Microsoft Base Cryptographic Provider v1.0", 1, "e", crypto::AT_KEYEXCHANGE},
         "exchange.pem", "container \"e\", exchange key: key file present"},
        // A token's keys are not folders of the home: its provider is asked,
        // and this one is not registered.
        {"token provider", {"SoftHSM Token", 1, "f", crypto::AT_KEYEXCHANGE}, "",
         "container \"f\", exchange key: provider not registered"},
        // A property file may name anything; the listing must not follow it out of keys/.
        {"escaping container", {TEST_PROVIDER, 1, "../stores", crypto::AT_KEYEXCHANGE}, "",
         "container \"../stores\", exchange key: container name is not a folder name"},
    };
    {
        platform::ScopedContext scope(home.context());
        auto addressbook = crypto::Store::openSystem("addressbook");
        for (const auto& c : cases) {
            const PkiCert cert = pki.user(c.name).withoutKey().inNoStore().install();
            ASSERT_NE(addressbook->add(cert.der(), c.info), nullptr) << c.name;
            if (!c.keyFile.empty()) writeFile(home.path() / "keys" / c.info.containerName / c.keyFile, "key");
        }
    }
    const HostRun listed = store({"list", "addressbook"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(listed.out.find("(type 1), " + c.expected + "\n"), std::string::npos) << listed.out;
    }
}

TEST_F(StoreCommandTest, CertificatesGoToTheirStores) {
    const PkiCert user = pki.user("Plain User").withoutKey().inNoStore().install();
    const PkiCert& root = pki.root();
    const PkiCert& intermediate = pki.intermediate();
    struct Case {
        std::string name;
        std::string contents;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> expected;  // store, DER, in order
    };
    const Case cases[] = {
        {"PEM bundle, issuer last", intermediate.pem() + root.pem(), {},
         {{"ca", intermediate.der()}, {"root", root.der()}}},
        {"DER root", root.der(), {}, {{"root", root.der()}}},
        {"DER intermediate", intermediate.der(), {}, {{"ca", intermediate.der()}}},
        {"PEM user", "comment before the block\n" + user.pem(), {}, {{"my", user.der()}}},
        {"--store wins", root.pem() + user.pem(), {"--store", "AddressBook"},
         {{"addressbook", root.der()}, {"addressbook", user.der()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome fresh;
        std::vector<std::string> arguments{"store", "import", file("in.cer", c.contents).string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const HostRun run = testing_support::runHost(fresh.path(), arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(c.expected.size())) << run.out;

        platform::ScopedContext scope(fresh.context());
        std::map<std::string, std::vector<std::string>> found;
        for (const std::string name : {"my", "ca", "root", "addressbook"}) {
            const auto opened = crypto::Store::openSystem(name);
            for (const auto& cert : opened->certificates()) found[name].push_back(cert->der());
        }
        std::map<std::string, std::vector<std::string>> wanted;
        for (const auto& [name, der] : c.expected) wanted[name].push_back(der);
        for (const std::string name : {"my", "ca", "root", "addressbook"}) EXPECT_EQ(found[name], wanted[name]) << name;
    }

    // The same certificate again is reported, not added twice.
    ASSERT_EQ(store({"import", file("root.pem", root.pem()).string()}).exitCode, 0);
    const HostRun again = store({"import", file("root.der", root.der()).string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "certificate 0001-Quillmark_Test_Root already in store root: C=CN, O=Quillmark Test, "
                         "CN=Quillmark Test Root\n");
    EXPECT_EQ(dersIn("root").size(), 1u);
}

TEST_F(StoreCommandTest, CrlGoesToItsIssuersStore) {
    ASSERT_EQ(store({"import", file("chain.pem", pki.intermediate().pem() + pki.root().pem()).string()}).exitCode, 0);
    const PkiCert user = pki.user("Revoked User").withoutKey().inNoStore().install();
    const auto caCrl = pki.revoke(user);
    const auto rootCrl = pki.crlFor(pki.root());
    const auto orphanCrl = pki.crlFor(pki.orphanCa());
    struct Case {
        std::string name;
        std::string contents;
        std::string der;
        int exitCode;
        std::string store;  // where it lands; empty: nowhere
    };
    const Case cases[] = {
        {"intermediate's, DER", caCrl->der(), caCrl->der(), 0, "ca"},
        {"root's, PEM", crlPem(*rootCrl), rootCrl->der(), 0, "root"},
        // A CRL lives in the store of its issuer, and this issuer is in none.
        {"issuer in no store", orphanCrl->der(), orphanCrl->der(), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = store({"import", file("in.crl", c.contents).string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.store.empty()) {
            EXPECT_NE(run.err.find("import the issuer's certificate first"), std::string::npos) << run.err;
            continue;
        }
        const auto held = open(c.store)->crls();  // copied before the store goes
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.front()->der(), c.der);
    }
    EXPECT_TRUE(open("my")->crls().empty());
    EXPECT_EQ(open("ca")->crls().size(), 1u);
    EXPECT_EQ(open("root")->crls().size(), 1u);
}

TEST_F(StoreCommandTest, SecretsComeFromAFileADescriptorOrTheCommandLine) {
    const PkiCert user = pki.user("Test User").withoutKey().inNoStore().install();
    const auto exported = pki.exportFiles(user, "s3cret");
    const std::string p12 = exported.pkcs12.string();
    const std::string passwordFile = file("password.txt", "s3cret\nignored second line\n").string();
    const std::string protectFile = file("protect.txt", "new phrase\r\n").string();
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::map<int, std::string> inputs;
        int exitCode;
        std::string err;  // found in standard error; empty: nothing there
        std::string passphrase;  // what the key file is encrypted under
    };
    const Case cases[] = {
        {"password file", {"--password-file", passwordFile}, {}, 0, "", ""},
        {"password descriptor", {"--password-fd", "3"}, {{3, "s3cret"}}, 0, "", ""},
        // Still works, but every process of the machine could read it.
        {"password on the command line", {"--password", "s3cret"}, {}, 0, "warning: --password puts a secret", ""},
        {"protect file", {"--password-file", passwordFile, "--protect-file", protectFile}, {}, 0, "", "new phrase"},
        {"protect on the command line", {"--password-file", passwordFile, "--protect", "new phrase"}, {}, 0,
         "warning: --protect puts a secret", "new phrase"},
        {"wrong password from a file", {"--password-file", file("wrong.txt", "wrong\n").string()}, {}, 1,
         "wrong password for", ""},
        // Without a terminal nobody can be asked.
        {"none given, no terminal", {}, {}, 1, "give it with --password-file or --password-fd", ""},
        {"descriptor not open", {"--password-fd", "9"}, {}, 2, "cannot read the secret from file descriptor 9", ""},
        {"file missing", {"--password-file", (home.path() / "absent").string()}, {}, 2, "cannot read the secret", ""},
        {"two sources", {"--password-file", passwordFile, "--password", "s3cret"}, {}, 2, "excludes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome fresh;
        std::vector<std::string> arguments{"store", "import", p12};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const HostRun run = testing_support::runHost(fresh.path(), arguments, {}, c.inputs);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        if (c.exitCode != 0) continue;
        EXPECT_NE(readKey(fresh.path() / "keys" / "Test User" / "exchange.pem", c.passphrase), nullptr);
    }
}

TEST_F(StoreCommandTest, BadImportsChangeNothing) {
    const PkiCert user = pki.user("Test User").withoutKey().inNoStore().install();
    const auto exported = pki.exportFiles(user, "right", /*withChain=*/true);
    const std::string p12 = readFile(exported.pkcs12);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;  // after "store import"
        int exitCode;
        std::string error;
    };
    const Case cases[] = {
        // The MAC does not verify under this password.
        {"wrong password", {exported.pkcs12.string(), "--password", "wrong"}, 1, "wrong password for "},
        // No password is not the right password either.
        {"no password", {exported.pkcs12.string()}, 1, "wrong password for "},
        // Not a whole PKCS #12 structure.
        {"truncated PKCS #12", {file("cut.p12", p12.substr(0, p12.size() / 2)).string(), "--password", "right"}, 2,
         "is not a certificate, a CRL or a PKCS #12 file"},
        // Keys come in PKCS #12 files, with their certificate.
        {"PEM with a key", {file("both.pem", user.pem() + user.keyPem()).string()}, 2, "holds a private key"},
        // A PEM block of a type that is neither certificate nor CRL.
        {"PEM request", {file("req.pem", "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE "
                                         "REQUEST-----\n").string()},
         2, "is neither a certificate nor a CRL"},
        {"garbage", {file("junk.cer", "junk").string()}, 2, "is not a certificate, a CRL or a PKCS #12 file"},
        {"missing file", {(home.path() / "absent.p12").string()}, 2, "cannot read"},
        // A container name becomes one folder under keys/.
        {"container with a separator",
         {exported.pkcs12.string(), "--password", "right", "--container", "../escape"}, 2,
         "not a key container name"},
        // Key options mean nothing for a certificate file.
        {"password for a PEM file", {exported.certPem.string(), "--password", "right"}, 2,
         "apply to PKCS #12 files only"},
        // An empty pass phrase would protect nothing.
        {"empty pass phrase", {exported.pkcs12.string(), "--password", "right", "--protect", ""}, 2,
         "--protect needs a pass phrase"},
        {"store for a PKCS #12 file", {exported.pkcs12.string(), "--password", "right", "--store", "ca"}, 2,
         "--store does not apply to a PKCS #12 file"},
        {"unknown option", {exported.certPem.string(), "--force", "yes"}, 2, "unknown option --force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"import"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const HostRun run = store(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(containers().empty());
        for (const std::string name : {"my", "ca", "root"}) EXPECT_TRUE(dersIn(name).empty()) << name;
    }
}

TEST_F(StoreCommandTest, ImportNeverOverwritesAKeyContainer) {
    const PkiCert first = pki.user("Test User").withoutKey().inNoStore().install();
    // Same name, another key: its derived container name is taken.
    const PkiCert second = pki.user("Test User").serial("2002").withoutKey().inNoStore().install();
    const auto firstFiles = pki.exportFiles(first, "pw");
    const auto secondFiles = pki.exportFiles(second, "pw");
    ASSERT_EQ(store({"import", firstFiles.pkcs12.string(), "--password", "pw"}).exitCode, 0);
    const fs::path firstKey = home.path() / "keys" / "Test User" / "exchange.pem";
    const std::string firstKeyPem = readFile(firstKey);
    ASSERT_FALSE(firstKeyPem.empty());

    // The same file again: the certificate has its key already.
    const HostRun again = store({"import", firstFiles.pkcs12.string(), "--password", "pw"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("is in store my already, with its key in container \"Test User\""), std::string::npos)
        << again.err;

    // Another key into the taken container, by name.
    const HostRun named =
        store({"import", secondFiles.pkcs12.string(), "--password", "pw", "--container", "Test User"});
    EXPECT_EQ(named.exitCode, 1);
    EXPECT_NE(named.err.find("key container \"Test User\" exists already and is never overwritten"), std::string::npos)
        << named.err;
    EXPECT_EQ(readFile(firstKey), firstKeyPem);
    EXPECT_EQ(containers(), std::vector<std::string>{"Test User"});
    EXPECT_EQ(dersIn("my"), std::vector<std::string>{first.der()});

    // Without a name it gets a container of its own.
    const HostRun derived = store({"import", secondFiles.pkcs12.string(), "--password", "pw"});
    ASSERT_EQ(derived.exitCode, 0) << derived.err;
    EXPECT_EQ(readFile(firstKey), firstKeyPem);
    EXPECT_EQ(containers(), (std::vector<std::string>{"Test User", "Test User (2)"}));
    const auto my = open("my");
    ASSERT_EQ(my->certificates().size(), 2u);
    EXPECT_EQ(my->certificates()[0]->keyProvInfo()->containerName, "Test User");
    EXPECT_EQ(my->certificates()[1]->keyProvInfo()->containerName, "Test User (2)");
    const auto secondKey = readKey(home.path() / "keys" / "Test User (2)" / "exchange.pem", "");
    ASSERT_NE(secondKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(secondKey.get(), second.key.get()), 1);

    // A certificate whose key is on a token keeps pointing there.
    const PkiCert onToken = pki.user("Token User").withoutKey().inNoStore().install();
    const crypto::KeyProvInfo token{"Quillmark Token", crypto::PROV_RSA_FULL, "token key", crypto::AT_SIGNATURE};
    {
        platform::ScopedContext scope(home.context());
        ASSERT_NE(crypto::Store::openSystem("my")->add(onToken.der(), token), nullptr);
    }
    const HostRun copied = store({"import", pki.exportFiles(onToken, "pw").pkcs12.string(), "--password", "pw"});
    EXPECT_EQ(copied.exitCode, 1);
    EXPECT_EQ(*open("my")->certificates().back()->keyProvInfo(), token);
    EXPECT_EQ(containers(), (std::vector<std::string>{"Test User", "Test User (2)"}));
}

// An import killed part-way leaves one of two states; the next import puts
// each right: a hidden container that no certificate names is an orphan key
// and goes, one that a certificate names already gets its name.
TEST_F(StoreCommandTest, AnInterruptedImportIsPutRightByTheNext) {
    const PkiCert named = pki.user("Named").withoutKey().inNoStore().install();
    {
        platform::ScopedContext scope(home.context());
        ASSERT_NE(crypto::Store::openSystem("my")->add(
                      named.der(), crypto::KeyProvInfo{TEST_PROVIDER, crypto::PROV_RSA_FULL, "Named", crypto::AT_KEYEXCHANGE}),
                  nullptr);
    }
    writeFile(home.path() / "keys" / ".Named.partial" / "exchange.pem", "the key of Named");
    writeFile(home.path() / "keys" / ".Orphan.partial" / "exchange.pem", "an unencrypted key nobody names");

    const PkiCert user = pki.user("Test User").withoutKey().inNoStore().install();
    const HostRun run = store({"import", pki.exportFiles(user, "pw").pkcs12.string(), "--password", "pw"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("key container \"Named\" of an interrupted import completed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("key container \"Orphan\" of an interrupted import removed\n"), std::string::npos) << run.out;
    EXPECT_EQ(containers(), (std::vector<std::string>{"Named", "Test User"}));
    EXPECT_EQ(readFile(home.path() / "keys" / "Named" / "exchange.pem"), "the key of Named");
}

TEST_F(StoreCommandTest, RemoveTakesTheCertificateAndLeavesTheKey) {
    const PkiCert user = pki.user("Test User").withoutKey().inNoStore().install();
    const auto exported = pki.exportFiles(user, "pw");
    ASSERT_EQ(store({"import", exported.pkcs12.string(), "--password", "pw"}).exitCode, 0);
    const fs::path stores = home.path() / "stores" / "my";
    ASSERT_TRUE(fs::exists(stores / "0001-Test_User.keyprov"));

    const HostRun removed = store({"remove", "my", "0001-Test_User"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "certificate 0001-Test_User removed from store my: C=CN, O=Quillmark Test, CN=Test User\n"
              "key container \"Test User\" kept: removing a certificate never deletes its key\n");
    EXPECT_TRUE(open("my")->certificates().empty());
    EXPECT_FALSE(fs::exists(stores / "0001-Test_User.cer"));
    EXPECT_FALSE(fs::exists(stores / "0001-Test_User.keyprov"));
    EXPECT_TRUE(fs::is_regular_file(home.path() / "keys" / "Test User" / "exchange.pem"));

    const HostRun twice = store({"remove", "my", "0001-Test_User"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_NE(twice.err.find("no certificate 0001-Test_User in store my"), std::string::npos) << twice.err;
    EXPECT_EQ(store({"remove", "my"}).exitCode, 2);
    EXPECT_EQ(store({"remove", "nosuchstore", "0001-Test_User"}).exitCode, 1);
    EXPECT_FALSE(fs::exists(home.path() / "stores" / "nosuchstore"));
}

// --- Token providers ---------------------------------------------------------

TEST_F(StoreCommandTest, ProvidersAreAddedListedAndRemoved) {
    const HostRun added = store({"provider", "add", "Quillmark Token CSP", "--module", SOFTHSM_MODULE, "--token",
                                 "Quillmark Token"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, "provider \"Quillmark Token CSP\" added: module " + std::string(SOFTHSM_MODULE) +
                             ", token \"Quillmark Token\"\n");
    ASSERT_EQ(store({"provider", "add", "Slot CSP", "--slot", "7", "--module", SOFTHSM_MODULE}).exitCode, 0);
    {
        platform::ScopedContext scope(home.context());
        EXPECT_EQ(crypto::findRegisteredProvider("quillmark token csp"),
                  (crypto::RegisteredProvider{"quillmark token csp", SOFTHSM_MODULE, std::nullopt, "Quillmark Token"}));
        EXPECT_EQ(crypto::findRegisteredProvider("Slot CSP"),
                  (crypto::RegisteredProvider{"Slot CSP", SOFTHSM_MODULE, 7u, std::nullopt}));
    }

    const HostRun listed = store({"provider", "list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "provider \"Quillmark Token CSP\"\n"
                          "  module       " + std::string(SOFTHSM_MODULE) + "\n"
                          "  slot         any\n"
                          "  token        \"Quillmark Token\"\n"
                          "\n"
                          "provider \"Slot CSP\"\n"
                          "  module       " + std::string(SOFTHSM_MODULE) + "\n"
                          "  slot         7\n"
                          "  token        any\n");

    // Names compare as registry key names do; an entry is never replaced.
    const HostRun again = store({"provider", "add", "SLOT CSP", "--module", SOFTHSM_MODULE});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("is registered already"), std::string::npos) << again.err;

    const HostRun removed = store({"provider", "remove", "Slot CSP"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "provider \"Slot CSP\" removed\n");
    const HostRun twice = store({"provider", "remove", "Slot CSP"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_NE(twice.err.find("no provider \"Slot CSP\" is registered"), std::string::npos) << twice.err;
    ASSERT_EQ(store({"provider", "remove", "Quillmark Token CSP"}).exitCode, 0);
    EXPECT_EQ(store({"provider", "list"}).out, "no providers\n");
}

TEST_F(StoreCommandTest, BadProviderEntriesAreRefused) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;  // after "store provider"
        int exitCode;
        std::string error;
    };
    const Case cases[] = {
        {"no module", {"add", "CSP"}, 2, "--module or --uri is needed"},
        // The slot and the label are the two ways to say which token.
        {"slot and token", {"add", "CSP", "--module", SOFTHSM_MODULE, "--slot", "1", "--token", "T"}, 2,
         "not both"},
        {"slot not a number", {"add", "CSP", "--module", SOFTHSM_MODULE, "--slot", "first"}, 2,
         "--slot takes a slot number"},
        {"slot out of range", {"add", "CSP", "--module", SOFTHSM_MODULE, "--slot", "4294967296"}, 2,
         "--slot takes a slot number"},
        // A token label is a 32-byte field.
        {"label too long", {"add", "CSP", "--module", SOFTHSM_MODULE, "--token", std::string(33, 'x')}, 2,
         "not a token label"},
        // A provider name is one registry key name.
        {"name with a backslash", {"add", "A\\B", "--module", SOFTHSM_MODULE}, 2, "not a provider name"},
        // The software provider answers to this name before the registry is asked.
        {"software provider's name", {"add", "microsoft enhanced cryptographic provider v1.0", "--module",
                                      SOFTHSM_MODULE},
         2, "built-in software provider"},
        {"module missing", {"add", "CSP", "--module", (home.path() / "nowhere.so").string()}, 2, "no module file"},
        {"unknown action", {"rename", "CSP"}, 2, "unknown command rename"},
        {"remove unknown", {"remove", "CSP"}, 1, "no provider \"CSP\" is registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"provider"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const HostRun run = store(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(store({"provider", "list"}).out, "no providers\n");
}

class TokenStoreCommandTest : public StoreCommandTest {
protected:
    // The token lives in the host's home; the child inherits SOFTHSM2_CONF.
    SoftHsm hsm{home};
    PkiCert user = pki.user("Token User").withoutKey().inNoStore().install();

    void SetUp() override {
        hsm.initToken("Quillmark Token");
        hsm.importKey("Quillmark Token", user, "signing key", "01");
        const HostRun added =
            store({"provider", "add", "Quillmark Token CSP", "--module", SOFTHSM_MODULE, "--token", "Quillmark Token"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
};

TEST_F(TokenStoreCommandTest, ImportNamesTheKeyOnTheToken) {
    const HostRun imported = store({"import", file("user.pem", user.pem()).string(), "--provider",
                                    "Quillmark Token CSP", "--container", "signing key"});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(imported.out,
              "certificate 0001-Token_User added to store my: C=CN, O=Quillmark Test, CN=Token User\n"
              "key \"signing key\" on the token of provider \"Quillmark Token CSP\" (no key file written)\n");
    EXPECT_TRUE(containers().empty());
    const HostRun listed = store({"list", "my"});
    EXPECT_NE(listed.out.find("    key          provider \"Quillmark Token CSP\" (type 1), container \"signing "
                              "key\", exchange key: on the token\n"),
              std::string::npos)
        << listed.out;

    // The property leads to the key: the certificate signs.
    {
        platform::ScopedContext scope(home.context());
        const auto my = crypto::Store::openSystem("my");
        ASSERT_EQ(my->certificates().size(), 1u);
        const crypto::CertPtr cert = my->certificates().front();
        EXPECT_EQ(*cert->keyProvInfo(), (crypto::KeyProvInfo{"Quillmark Token CSP", crypto::PROV_RSA_FULL,
                                                             "signing key", crypto::AT_KEYEXCHANGE}));
        home.answer("pin 1234");
        const auto message = crypto::signMessage(cert, "signed on the token", false);
        ASSERT_TRUE(message) << std::hex << crypto::getLastError();
        ASSERT_TRUE(crypto::verifyMessage(*message));
    }

    // Once it has its key, the certificate keeps it.
    const HostRun again = store({"import", file("user.der", user.der()).string(), "--provider", "Quillmark Token CSP",
                                 "--container", "01"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("is in store my already, with its key in container \"signing key\""),
              std::string::npos)
        << again.err;
}

TEST_F(TokenStoreCommandTest, ImportWithAProviderNeedsTheKeyThere) {
    const PkiCert other = pki.user("Other User").withoutKey().inNoStore().install();
    const auto exported = pki.exportFiles(user, "pw");
    const std::string pem = file("user.pem", user.pem()).string();
    ASSERT_EQ(store({"provider", "add", "Absent CSP", "--module", SOFTHSM_MODULE, "--token", "Absent"}).exitCode, 0);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;  // after "store import"
        int exitCode;
        std::string error;
    };
    const Case cases[] = {
        {"key not on the token", {pem, "--provider", "Quillmark Token CSP", "--container", "other key"}, 1,
         "not on the token"},
        {"token absent", {pem, "--provider", "Absent CSP", "--container", "signing key"}, 1, "token absent"},
        {"provider not registered", {pem, "--provider", "Nobody's CSP", "--container", "signing key"}, 1,
         "no provider \"Nobody's CSP\" is registered"},
        // The key stays on the token: nothing to decrypt or protect.
        {"password", {pem, "--provider", "Quillmark Token CSP", "--container", "signing key", "--password", "x"}, 2,
         "do not apply with --provider"},
        {"protect", {pem, "--provider", "Quillmark Token CSP", "--container", "signing key", "--protect", "x"}, 2,
         "do not apply with --provider"},
        // A certificate with its key goes to my.
        {"store", {pem, "--provider", "Quillmark Token CSP", "--container", "signing key", "--store", "ca"}, 2,
         "--store does not apply with --provider"},
        {"no container", {pem, "--provider", "Quillmark Token CSP"}, 2, "--provider needs --container"},
        // A label becomes a line of the property file.
        {"label with a line break", {pem, "--provider", "Quillmark Token CSP", "--container", "a\nb"}, 2,
         "not a key label"},
        {"software provider", {pem, "--provider", TEST_PROVIDER, "--container", "signing key"}, 2,
         "is the software provider"},
        // A PKCS #12 file brings a key of its own.
        {"PKCS #12 file", {exported.pkcs12.string(), "--provider", "Quillmark Token CSP", "--container",
                           "signing key"},
         2, "is not a certificate file"},
        {"two certificates", {file("two.pem", user.pem() + other.pem()).string(), "--provider", "Quillmark Token CSP",
                              "--container", "signing key"},
         2, "exactly one certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"import"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const HostRun run = store(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(dersIn("my").empty());
    }
    EXPECT_TRUE(containers().empty());
}

TEST_F(TokenStoreCommandTest, ListAsksTheTokenProvider) {
    ASSERT_EQ(store({"provider", "add", "Absent CSP", "--module", SOFTHSM_MODULE, "--token", "Absent"}).exitCode, 0);
    // A module file that is there, but no module.
    const fs::path fake = home.path() / "fake-module.so";
    writeFile(fake, "not a library");
    ASSERT_EQ(store({"provider", "add", "Broken CSP", "--module", fake.string()}).exitCode, 0);
    struct Case {
        std::string name;
        crypto::KeyProvInfo info;
        std::string expected;
    };
    const Case cases[] = {
        {"by label", {"Quillmark Token CSP", 1, "signing key", crypto::AT_SIGNATURE}, "on the token"},
        {"by id", {"Quillmark Token CSP", 1, "01", crypto::AT_KEYEXCHANGE}, "on the token"},
        {"no such key", {"Quillmark Token CSP", 1, "other key", crypto::AT_SIGNATURE}, "not on the token"},
        {"token absent", {"Absent CSP", 1, "signing key", crypto::AT_SIGNATURE}, "token absent"},
        {"not a module", {"Broken CSP", 1, "signing key", crypto::AT_SIGNATURE}, "module cannot be loaded"},
    };
    {
        platform::ScopedContext scope(home.context());
        auto addressbook = crypto::Store::openSystem("addressbook");
        for (const auto& c : cases) {
            const PkiCert cert = pki.user(c.name).withoutKey().inNoStore().install();
            ASSERT_NE(addressbook->add(cert.der(), c.info), nullptr) << c.name;
        }
    }
    const HostRun listed = store({"list", "addressbook"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(listed.out.find("container \"" + c.info.containerName + "\", " +
                                  (c.info.keySpec == crypto::AT_SIGNATURE ? "signature" : "exchange") +
                                  " key: " + c.expected + "\n"),
                  std::string::npos)
            << listed.out;
    }
    // Looking never asks for a PIN: the host had no answers to give.
    EXPECT_EQ(listed.err, "");
}

}  // namespace

namespace {

TEST_F(TokenStoreCommandTest, TokensAreFoundByP11KitModuleNameAndByUri) {
    hsm.importCertificate("Quillmark Token", user, "signing key", "01");
    struct Case {
        std::string name;
        std::vector<std::string> options;  // after "provider add NAME"
        int exitCode;
        std::string out;  // found in standard output, or in standard error on failure
    };
    const Case cases[] = {
        {"p11-kit module name", {"--module", "softhsm2", "--token", "Quillmark Token"}, 0, "libsofthsm2.so"},
        {"library file name", {"--module", "libsofthsm2.so", "--token", "Quillmark Token"}, 0, "libsofthsm2.so"},
        {"URI of the token", {"--uri", "pkcs11:token=Quillmark%20Token"}, 0, ", token \"Quillmark Token\""},
        {"URI with its module", {"--uri", "pkcs11:model=SoftHSM%20v2;token=Quillmark%20Token?module-name=softhsm2"}, 0,
         ", token \"Quillmark Token\""},
        {"URI and a module", {"--module", "softhsm2", "--uri", "pkcs11:token=Quillmark%20Token"}, 0,
         ", token \"Quillmark Token\""},
        // The token is not there: nothing is registered.
        {"URI of no token", {"--uri", "pkcs11:token=Nobody"}, 1, "no token matches pkcs11:token=Nobody"},
        {"not a URI", {"--uri", "https://token"}, 2, "not a PKCS #11 URI"},
        // Matching on an attribute nobody knows would match nothing, silently.
        {"unknown attribute", {"--uri", "pkcs11:token=Quillmark%20Token;colour=blue"}, 2, "attributes p11-kit does not know"},
        {"unknown module name", {"--module", "no-such-module"}, 2, "nor a module p11-kit knows"},
        // A URI says which token: a slot or label beside it would contradict it.
        {"URI and a label", {"--uri", "pkcs11:token=Quillmark%20Token", "--token", "Quillmark Token"}, 2, "excludes"},
    };
    int added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string provider = "CSP " + std::to_string(++added);
        std::vector<std::string> arguments{"provider", "add", provider};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const HostRun run = store(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.out), std::string::npos) << run.out << run.err;
        if (c.exitCode != 0) continue;
        // The provider reaches the key, and the certificate comes from the token.
        TestHome fresh;
        arguments.insert(arguments.begin(), "store");
        const HostRun copied = testing_support::runHost(fresh.path(), arguments);
        ASSERT_EQ(copied.exitCode, 0) << copied.err;
        const HostRun imported = testing_support::runHost(
            fresh.path(), {"store", "import", "--provider", provider, "--container", "signing key"});
        EXPECT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_EQ(imported.out.rfind("certificate 0001-Token_User added to store my", 0), 0u) << imported.out;
    }
}

TEST_F(TokenStoreCommandTest, TokenCertificatesAreListedAndImportedFromTheToken) {
    hsm.importCertificate("Quillmark Token", user, "signing key", "01");
    const std::string shown =
        "token \"Quillmark Token\" of provider \"Quillmark Token CSP\"\n"
        "  certificate \"signing key\" (id 01)\n"
        "    subject      C=CN, O=Quillmark Test, CN=Token User\n"
        "    issuer       C=CN, O=Quillmark Test, CN=Quillmark Test CA\n";
    const HostRun before = store({"list"});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    EXPECT_NE(before.out.find(shown), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("    store my     not there (quillmark store import --provider \"Quillmark Token CSP\" "
                              "--container \"signing key\")\n"),
              std::string::npos)
        << before.out;

    // By its id, as the key can be named.
    const HostRun imported = store({"import", "--provider", "Quillmark Token CSP", "--container", "01"});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(dersIn("my"), std::vector<std::string>{user.der()});
    const HostRun after = store({"list"});
    EXPECT_NE(after.out.find(shown), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("    store my     0001-Token_User\n"), std::string::npos) << after.out;

    const HostRun json = store({"list", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto document = nlohmann::json::parse(json.out);
    ASSERT_EQ(document["stores"].size(), 1u);
    EXPECT_EQ(document["stores"][0]["name"], "my");
    EXPECT_EQ(document["stores"][0]["certificates"][0]["file"], "0001-Token_User");
    EXPECT_EQ(document["stores"][0]["certificates"][0]["key"]["status"], "on the token");
    ASSERT_EQ(document["tokens"].size(), 1u);
    EXPECT_EQ(document["tokens"][0]["token"], "Quillmark Token");
    EXPECT_EQ(document["tokens"][0]["certificates"][0]["id"], "01");
    EXPECT_EQ(document["tokens"][0]["certificates"][0]["storeMy"], "0001-Token_User");
    EXPECT_EQ(document["tokens"][0]["certificates"][0]["serial"],
              nlohmann::json::parse(store({"list", "my", "--json"}).out)["stores"][0]["certificates"][0]["serial"]);

    // A label nothing on the token has.
    const HostRun missing = store({"import", "--provider", "Quillmark Token CSP", "--container", "other key"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no certificate \"other key\" on the token \"Quillmark Token\""), std::string::npos)
        << missing.err;
    const HostRun noFile = store({"import", "--container", "signing key"});
    EXPECT_EQ(noFile.exitCode, 2);
    EXPECT_NE(noFile.err.find("FILE is needed"), std::string::npos) << noFile.err;
}

TEST_F(TokenStoreCommandTest, AWrongPinHasItsOwnMessage) {
    ASSERT_EQ(store({"import", file("user.pem", user.pem()).string(), "--provider", "Quillmark Token CSP",
                     "--container", "signing key"})
                  .exitCode,
              0);
    const std::string text = file("text.txt", "pay 100").string();
    struct Case {
        std::string name;
        std::string pin;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"right PIN", testing_support::TOKEN_PIN, 0, ""},
        // Asked again on the console, which has no terminal here: the wrong PIN stands.
        {"wrong PIN", "9999", 1, "signing failed: -10020 signing failed: the PIN was wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = testing_support::runHost(
            home.path(), {"sign", "--dn", "Token User", "--password-fd", "3", text, "-o", "-"}, {}, {{3, c.pin + "\n"}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(run.out.empty());
            continue;
        }
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // The retry said why it asked again.
        EXPECT_NE(run.err.find("The PIN was wrong."), std::string::npos) << run.err;
    }
}

}  // namespace
