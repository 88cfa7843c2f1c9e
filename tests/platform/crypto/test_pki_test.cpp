// The test PKI that every crypto test stands on: the chain it builds must
// verify, with our own checks and with the openssl command.
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/crypto/store.h"

using namespace crypto;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::TestPki;

namespace {

bool signedBy(const PkiCert& cert, const PkiCert& issuer) { return X509_verify(cert.x509(), issuer.key.get()) == 1; }

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

bool haveOpensslCommand() { return std::system("openssl version >/dev/null 2>&1") == 0; }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class TestPkiTest : public testing_support::HomeTest {
protected:
    TestPki pki{home};
};

TEST_F(TestPkiTest, BuildsTheChainItPromises) {
    const auto user = pki.user("Test User").install();
    EXPECT_TRUE(signedBy(pki.root(), pki.root()));
    EXPECT_TRUE(signedBy(pki.intermediate(), pki.root()));
    EXPECT_TRUE(signedBy(user, pki.intermediate()));
    EXPECT_FALSE(signedBy(user, pki.root()));
    EXPECT_EQ(X509_check_private_key(user.x509(), user.key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(user.x509()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(user.key.get()), 2048);

    EXPECT_EQ(pki.root().store, "root");
    EXPECT_EQ(pki.intermediate().store, "ca");
    EXPECT_EQ(user.store, "my");
    EXPECT_EQ(user.cert->serialNumber(), std::string("\x10\x01", 2));
    EXPECT_EQ(X509_check_ca(pki.intermediate().x509()), 1);
    EXPECT_EQ(X509_check_ca(user.x509()), 0);

    const auto chain = pki.chainOf(user);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].der(), pki.intermediate().der());
    EXPECT_EQ(chain[1].der(), pki.root().der());
}

TEST_F(TestPkiTest, InstallsKeysInContainers) {
    const auto exchange = pki.user("Test User").install();
    const auto again = pki.user("Test User").install();
    const auto signature = pki.user("Signer").keySpec(AT_SIGNATURE).install();
    const auto noKey = pki.user("No Key").withoutKey().install();

    EXPECT_EQ(exchange.keyFile, home.path() / "keys" / "Test User" / "exchange.pem");
    EXPECT_EQ(again.container, "Test User (2)");
    EXPECT_EQ(signature.keyFile, home.path() / "keys" / "Signer" / "signature.pem");
    EXPECT_EQ(modeOf(exchange.keyFile), 0600u);
    EXPECT_EQ(readFile(exchange.keyFile).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "unencrypted PKCS#8";
    EXPECT_EQ(readFile(exchange.keyFile), exchange.keyPem());
    EXPECT_EQ(exchange.cert->keyProvInfo(),
              (KeyProvInfo{testing_support::TEST_PROVIDER, PROV_RSA_FULL, "Test User", AT_KEYEXCHANGE}));
    EXPECT_NE(exchange.key, again.key) << "each certificate has a key of its own";
    EXPECT_TRUE(noKey.container.empty());
    EXPECT_FALSE(noKey.cert->keyProvInfo().has_value());
    EXPECT_FALSE(std::filesystem::exists(noKey.keyProvFile));

    const auto locked = pki.user("Locked").keyPassphrase("secret").install();
    EXPECT_EQ(readFile(locked.keyFile).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(TestPkiTest, SpecialCertificates) {
    const auto broken = pki.user("Broken").brokenSignature().install();
    EXPECT_FALSE(signedBy(broken, pki.intermediate()));

    const auto& untrusted = pki.untrustedRoot();
    EXPECT_TRUE(signedBy(untrusted, untrusted));
    EXPECT_EQ(untrusted.store, "ca");
    const auto root = Store::openSystem("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->certificates().size(), 1u);

    const auto& orphan = pki.orphanCa();
    EXPECT_TRUE(orphan.store.empty());
    EXPECT_TRUE(orphan.certFile.empty());
    const auto lost = pki.user("Lost").issuedBy(orphan).install();
    EXPECT_TRUE(signedBy(lost, orphan));
    EXPECT_EQ(Store::openSystem("ca")->findIssuerOf(*lost.cert), nullptr);
    EXPECT_EQ(&pki.orphanCa(), &orphan) << "made once per PKI";
}

TEST(TestPkiDeterminism, SameCertificatesInEveryHome) {
    testing_support::TestHome first;
    testing_support::TestHome second;
    std::string der[2];
    int i = 0;
    for (auto* home : {&first, &second}) {
        platform::ScopedContext scope(home->context());
        TestPki pki(*home);
        der[i++] = pki.user("Test User").install().der();
    }
    EXPECT_EQ(der[0], der[1]);
}

TEST_F(TestPkiTest, OpensslAcceptsTheExports) {
    if (!haveOpensslCommand()) FAIL() << "no openssl command (scripts/setup installs it)";
    const auto user = pki.user("Test User").install();
    const auto revoked = pki.user("Revoked").install();
    const auto root = pki.exportFiles(pki.root());
    const auto ca = pki.exportFiles(pki.intermediate());
    const auto good = pki.exportFiles(user, "p@ss", true);
    const auto bad = pki.exportFiles(revoked);
    const std::string chain = " -CAfile " + root.certPem.string() + " -untrusted " + ca.certPem.string() + " ";

    EXPECT_EQ(run("openssl verify" + chain + good.certPem.string()), 0);
    EXPECT_EQ(run("openssl x509 -inform DER -noout -in " + good.certDer.string()), 0);
    EXPECT_EQ(run("openssl pkey -noout -in " + good.keyPem.string()), 0);
    EXPECT_EQ(run("openssl pkey -inform DER -noout -in " + good.keyDer.string()), 0);
    EXPECT_EQ(run("openssl pkcs12 -noout -in " + good.pkcs12.string() + " -passin pass:p@ss"), 0);
    EXPECT_NE(run("openssl pkcs12 -noout -in " + good.pkcs12.string() + " -passin pass:wrong"), 0);
    EXPECT_EQ(modeOf(good.keyPem), 0600u);

    // The CRL that revoke() writes is one openssl honours.
    const CrlPtr crl = pki.revoke(revoked);
    const auto crlFile = home.path() / "export" / "ca.crl";
    testing_support::writeFile(crlFile, crl->der());
    const std::string crlCheck = " -crl_check -CRLfile <(openssl crl -inform DER -in " + crlFile.string() + ") ";
    EXPECT_EQ(run("bash -c 'openssl verify" + chain + crlCheck + good.certPem.string() + "'"), 0);
    EXPECT_NE(run("bash -c 'openssl verify" + chain + crlCheck + bad.certPem.string() + "'"), 0);
}

}  // namespace
