/*
 * Tests certificate lookup and the dialogs for choosing a certificate. NodeList holds byte strings
 * in order. CertChooser reads a NodeList as triples per candidate, subject then issuer then a
 * third item, and builds dialog entries from them. LegacyCertChooser takes parallel vectors of
 * subjects and issuers instead. The finders search a set of stores by partial DNs, or by serial
 * numbers with an issuer. A partial-DN search returns a single hit without a dialog and otherwise
 * shows the chooser; a serial search asks only when several numbers hit. The last two tests drive
 * IsCertExists and QMEnumCertsDNByIssers through the control's scripting calls.
 */
#include <gtest/gtest.h>

#include "certs/cert_chooser.h"
#include "certs/cert_details.h"
#include "certs/cert_finder.h"
#include "certs/cert_info.h"
#include "control_fixture.h"
#include "encoding/node_list.h"
#include "platform/codepage/codepage.h"
#include "platform/crypto/messages.h"
#include "platform/crypto/provider.h"
#include "support/test_pki.h"

using namespace testing_support;

namespace {

// Converts UTF-8 test text to the ANSI code page, the form in which the chooser's list items are
// given.
std::string ansi(const char* utf8) { return codepage::ansiFromUtf8(utf8); }

// append returns 0 when the item is stored, and LIST_NO_ITEM for an empty string, which is not
// stored. Embedded NUL bytes survive because each item keeps its explicit length. item fails with
// LIST_BAD_INDEX for a negative index and with LIST_NO_ITEM past the end.
TEST(NodeList, KeepsItemsInOrderAndRefusesEmptyOnes) {
    qm::NodeList list;
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.append("a"), 0);
    EXPECT_EQ(list.append("bc"), 0);
    EXPECT_EQ(list.append(""), qm::LIST_NO_ITEM);
    EXPECT_EQ(list.append(std::string("A\0B", 3)), 0);
    EXPECT_EQ(list.count(), 3);
    std::string_view item;
    EXPECT_EQ(list.item(1, item), 0);
    EXPECT_EQ(item, "bc");
    EXPECT_EQ(list.item(2, item), 0);
    EXPECT_EQ(item, std::string_view("A\0B", 3));
    EXPECT_EQ(list.item(-1, item), qm::LIST_BAD_INDEX);
    EXPECT_EQ(list.item(3, item), qm::LIST_NO_ITEM);
}

class ChooserTest : public HomeTest {
protected:
    // Each pair adds three items. The third is the same fixed two-byte string for every candidate,
    // so only subject and issuer tell the entries apart.
    qm::NodeList candidates(std::initializer_list<std::pair<const char*, const char*>> pairs) {
        qm::NodeList list;
        for (const auto& [subject, issuer] : pairs) {
            list.append(ansi(subject));
            list.append(ansi(issuer));
            list.append(std::string("\x30\x00", 2));
        }
        return list;
    }
};

// Each entry puts the issuer before the subject. chosenIndex is not the row picked but the list
// position of that candidate's third item. The dialog id 203 and the edit text come from the
// chooser, not from the caller.
TEST_F(ChooserTest, EntriesNameIssuerThenSubject) {
    const qm::NodeList list = candidates({{"Alpha", "Root CA"}, {"张三", "Test CA"}, {"Gamma", "Test CA"}});
    home.answer("select 1");
    qm::CertChooser chooser(3, &list, std::string("请选择签名用的证书"));
    chooser.run();
    EXPECT_EQ(chooser.chosenIndex(), 5);  // 3 × 1 + 2

    ASSERT_EQ(home.ui().requests().size(), 1u);
    const auto& request = home.ui().requests()[0];
    EXPECT_EQ(request.kind, "chooser");
    EXPECT_EQ(request.dialog, 203);
    EXPECT_EQ(request.caption, "请选择签名用的证书");
    EXPECT_EQ(request.edit, "请选择证书");
    ASSERT_EQ(request.entries.size(), 3u);
    EXPECT_EQ(request.entries[0], "签发者：Root CA ，主题：Alpha");
    EXPECT_EQ(request.entries[1], "签发者：Test CA ，主题：张三");
    // The widest entry sets the drop-down's width.
    EXPECT_EQ(request.width, ui::measureText(ansi("签发者：Test CA ，主题：Gamma")));
}

// Both an OK with no row selected and a cancel leave chosenIndex at -1. Without a caption, the
// dialog keeps the template's own.
TEST_F(ChooserTest, NothingSelectedOrCancelGivesMinusOne) {
    const qm::NodeList list = candidates({{"Alpha", "Root CA"}});
    for (const char* answer : {"ok", "cancel"}) {
        SCOPED_TRACE(answer);
        home.answer(answer);
        qm::CertChooser chooser(1, &list, std::nullopt);
        chooser.run();
        EXPECT_EQ(chooser.chosenIndex(), -1);
    }
    EXPECT_EQ(home.ui().requests()[0].caption, "请选择您要用的证书");  // the template's own caption
}

// Two candidates need six items, and a seventh breaks the layout of three per candidate. The
// dialog is still shown, but with no entries and a width of zero.
TEST_F(ChooserTest, ListWithoutThreeItemsPerCandidateShowsNothing) {
    qm::NodeList list = candidates({{"Alpha", "Root CA"}, {"Beta", "Root CA"}});
    list.append("stray");
    home.answer("cancel");
    qm::CertChooser chooser(2, &list, std::nullopt);
    chooser.run();
    EXPECT_TRUE(home.ui().requests()[0].entries.empty());
    EXPECT_EQ(home.ui().requests()[0].width, 0);
}

// Here chosenIndex is the row itself, not an item position. The first argument selects the
// caption: 1 for the other party's encryption certificate, 0 for the user's own signing
// certificate. Only the signing form fills the edit prompt, and the dialog id and entry separator
// differ from CertChooser's.
TEST_F(ChooserTest, LegacyChooserForEncryption) {
    const std::vector<std::string> subjects{"Alice", "Bob"};
    const std::vector<std::string> issuers{"Bank CA", "Bank CA"};
    home.answer("select 1");
    qm::LegacyCertChooser chooser(1, &subjects, &issuers);
    chooser.run();
    EXPECT_EQ(chooser.chosenIndex(), 1);
    const auto& request = home.ui().requests()[0];
    EXPECT_EQ(request.dialog, 104);
    EXPECT_EQ(request.caption, "选择用于加密的对方证书");
    EXPECT_EQ(request.edit, "");
    EXPECT_EQ(request.entries[0], "签发者：Bank CA, 主题：Alice");

    home.answer("cancel");
    qm::LegacyCertChooser signing(0, &subjects, &issuers);
    signing.run();
    EXPECT_EQ(signing.chosenIndex(), -1);
    EXPECT_EQ(home.ui().requests()[1].caption, "选择用于签名的本人证书");
    EXPECT_EQ(home.ui().requests()[1].edit, "请选择证书");
}

class FinderTest : public HomeTest {
protected:
    TestPki pki{home};
    // Opens the system store named my, where the test looks up the certificates it installed.
    std::unique_ptr<crypto::Store> my() {
        auto store = crypto::Store::openSystem("my");
        EXPECT_NE(store, nullptr);
        return store;
    }
    static std::string subjectOf(const crypto::CertPtr& cert) {
        std::string text;
        if (cert) qm::GetCertField(cert.get(), qm::CERT_FIELD_SUBJECT, text);
        return cert ? text : "<none>";
    }
};

// The DN list is split on the given separator, and a piece need not be the whole DN: CN=Beta
// matches O=Bank, CN=Beta. With no match the chooser still opens, empty, and the result is null.
// An empty piece after a trailing separator matches every certificate, here both.
TEST_F(FinderTest, PartialDnListsNameCertificates) {
    pki.user("Alpha").subject({{"O", "Bank"}, {"CN", "Alpha"}}).install();
    pki.user("Beta").subject({{"O", "Bank"}, {"CN", "Beta"}}).install();
    auto store = my();
    const qm::StoreSet stores{store.get()};

    // Exactly one candidate: no dialog.
    EXPECT_EQ(subjectOf(qm::FindCertByPartialDns(stores, "CN=Beta", "|")), "O=Bank, CN=Beta");
    EXPECT_TRUE(home.ui().requests().empty());

    // Two: the user chooses.
    home.answer("select 1");
    EXPECT_EQ(subjectOf(qm::FindCertByPartialDns(stores, "CN=Alpha|CN=Beta", "|")), "O=Bank, CN=Beta");
    ASSERT_EQ(home.ui().requests().size(), 1u);
    EXPECT_EQ(home.ui().requests()[0].caption, "请选择签名用的证书");
    EXPECT_EQ(home.ui().requests()[0].entries,
              (std::vector<std::string>{"签发者：Quillmark Test CA ，主题：Alpha", "签发者：Quillmark Test CA ，主题：Beta"}));

    // None: an empty list the user can only close.
    home.answer("ok");
    EXPECT_EQ(qm::FindCertByPartialDns(stores, "CN=Nobody", "|"), nullptr);
    EXPECT_TRUE(home.ui().requests()[1].entries.empty());

    // A list ending with the separator names every certificate.
    home.answer("cancel");
    EXPECT_EQ(qm::FindCertByPartialDns(stores, "CN=Alpha|", "|"), nullptr);
    EXPECT_EQ(home.ui().requests()[2].entries.size(), 2u);
}

// Answers every chooser with its second entry and keeps the request whole,
// details included (the scripted interface records only what it logs).
class KeepingChooser : public ui::UserInterface {
public:
    explicit KeepingChooser(std::vector<ui::ChooserRequest>& kept) : kept_(kept) {}
    ui::Button messageBox(const ui::MessageBoxRequest&) override { return ui::Button::Ok; }
    ui::ChooserAnswer chooseCertificate(const ui::ChooserRequest& request) override {
        kept_.push_back(request);
        return {true, 1};
    }
    ui::FileDialogAnswer fileDialog(const ui::FileDialogRequest&) override { return {}; }
    ui::SecretAnswer askSecret(const ui::SecretRequest&) override { return {}; }
    // Every dialog other than the chooser gets a fixed answer; consent is always denied.
    ui::Consent askConsent(const ui::ConsentRequest&) override { return ui::Consent::Deny; }

private:
    std::vector<ui::ChooserRequest>& kept_;
};

// The details give the full UTF-8 subject and issuer, the serial in groups of four hex digits, the
// validity times in the chooser's format, and the SHA-1 fingerprint. Details and entries line up
// index for index.
TEST_F(FinderTest, TheChooserCarriesEachCertificatesDetails) {
    pki.user("Alpha").subject({{"O", "Bank"}, {"CN", "Alpha"}}).serial("00A1B2C3").install();
    const PkiCert chosen = pki.user("Zhang").subject({{"O", "Bank"}, {"CN", "张三 \xF0\x9F\x94\x91"}}).serial("0A1B").install();
    auto store = my();
    std::vector<ui::ChooserRequest> kept;
    // From here on, the chooser answers through KeepingChooser with row 1.
    home.context().setUserInterface(std::make_unique<KeepingChooser>(kept));

    const crypto::CertPtr found = qm::ChooseAnyCert({store.get()}, "请选择签名用的证书");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->der(), chosen.der());
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(kept[0].details.size(), kept[0].entries.size());
    const ui::CertificateDetails& details = kept[0].details[1];
    // UTF-8 from the certificate itself: the key is not in code page 936
    // and became '?' in the entry, but not here.
    EXPECT_EQ(details.subject, "O=Bank, CN=张三 \xF0\x9F\x94\x91");
    EXPECT_NE(kept[0].entries[1].find("?"), std::string::npos);
    EXPECT_EQ(details.issuer, "C=CN, O=Quillmark Test, CN=Quillmark Test CA");
    EXPECT_EQ(details.serial, "0A1B");
    EXPECT_EQ(details.notBefore, qm::formatCertTimeUtf8(chosen.cert->notBefore()));
    EXPECT_EQ(details.notAfter, qm::formatCertTimeUtf8(chosen.cert->notAfter()));
    EXPECT_NE(details.notAfter.find("格林威治时间"), std::string::npos);
    EXPECT_EQ(details.sha1, qm::formatSerial(crypto::sha1(chosen.der())));
    // 20 bytes make 40 hex digits in 10 groups, and the 9 spaces between groups bring the total to
    // 49.
    EXPECT_EQ(details.sha1.size(), 49u);  // 20 bytes in groups of two
    // 00A1B2C3 is split into 00A1 and B2C3, with its leading zero byte kept.
    EXPECT_EQ(kept[0].details[0].serial, "00A1 B2C3");
}

// Two installs with the same subject both match. Even with row 1 answered, the result is the
// certificate installed first.
TEST_F(FinderTest, SameSubjectTwiceReturnsTheFirst) {
    const PkiCert first = pki.user("Twin").subject({{"CN", "Twin"}}).install();
    const PkiCert second = pki.user("Twin").subject({{"CN", "Twin"}}).install();
    auto store = my();
    home.answer("select 1");
    const crypto::CertPtr found = qm::FindCertByPartialDns({store.get()}, "CN=Twin", "|");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->der(), first.der());
    EXPECT_NE(found->der(), second.der());
}

// A zero-length common name still appears as CN= in both the subject text and the chooser entry,
// so selecting row 0 picks that certificate.
TEST_F(FinderTest, EmptyCommonNameStillGivesAChoice) {
    // An empty common name, written as an empty UTF8String.
    crypto::UniquePtr<X509_NAME> name = makeName({{"O", "Bank"}});
    crypto::UniquePtr<X509_NAME_ENTRY> empty(
        X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING, nullptr, 0));
    ASSERT_TRUE(empty && X509_NAME_add_entry(name.get(), empty.get(), -1, 0) == 1);
    pki.user("Empty").subjectName(name.get()).install();
    pki.user("Other").subject({{"O", "Bank"}, {"CN", "Other"}}).install();
    auto store = my();
    home.answer("select 0");
    EXPECT_EQ(subjectOf(qm::FindCertByPartialDns({store.get()}, "O=Bank", "|")), "O=Bank, CN=");
    EXPECT_EQ(home.ui().requests()[0].entries[0], "签发者：Quillmark Test CA ，主题：O=Bank, CN=");
}

// Each space-separated piece is read as two hex digits per byte and stored with its bytes
// reversed: 0A1B gives 1B then 0A. A lone piece of odd length or with a non-hex digit gives an
// empty result. Runs of spaces are skipped, and the 25 valid pieces are cut down to MAX_SERIALS.
TEST(SerialList, ReadsHexPiecesLeastSignificantFirst) {
    EXPECT_EQ(qm::readSerialList("0A1B"), (std::vector<std::string>{"\x1B\x0A"}));
    EXPECT_EQ(qm::readSerialList("0a1b 01"), (std::vector<std::string>{"\x1B\x0A", "\x01"}));
    EXPECT_TRUE(qm::readSerialList("A1B").empty());   // odd length
    EXPECT_TRUE(qm::readSerialList("A1G2").empty());  // not hex
    EXPECT_EQ(qm::readSerialList("  01  ").size(), 1u);  // empty pieces
    std::string many;
    for (int i = 0; i < 25; ++i) many += "0" + std::to_string(i % 10) + " ";
    EXPECT_EQ(qm::readSerialList(many).size(), qm::MAX_SERIALS);
}

// The serial is matched by value, so a leading zero byte may be left out (A1B2 finds 00A1B2) and
// hex case does not matter. The same serial under two issuers is told apart by the issuer string,
// which must match exactly.
TEST_F(FinderTest, SerialNumbersWithTheirIssuer) {
    const std::string issuer = "C=CN, O=Quillmark Test, CN=Quillmark Test CA";
    pki.user("One").subject({{"CN", "One"}}).serial("00A1B2").install();
    pki.user("Two").subject({{"CN", "Two"}}).serial("0A1B").install();
    const PkiCert other = pki.ca("Other").subject({{"CN", "Other CA"}}).install();
    pki.user("Elsewhere").subject({{"CN", "Elsewhere"}}).serial("0A1B").issuedBy(other).install();
    auto store = my();
    const qm::StoreSet stores{store.get()};

    EXPECT_EQ(subjectOf(qm::FindCertBySerial(stores, "A1B2", issuer)), "CN=One");  // leading zero byte
    EXPECT_EQ(subjectOf(qm::FindCertBySerial(stores, "0a1b", issuer)), "CN=Two");
    EXPECT_EQ(subjectOf(qm::FindCertBySerial(stores, "0A1B", "CN=Other CA")), "CN=Elsewhere");
    EXPECT_EQ(qm::FindCertBySerial(stores, "0A1B", "cn=other ca"), nullptr);  // issuer compared exactly
    EXPECT_EQ(qm::FindCertBySerial(stores, "A1B A1G2", issuer), nullptr);    // nothing valid
    EXPECT_TRUE(home.ui().requests().empty());

    // Two serial numbers that both hit: the user chooses.
    home.answer("select 0");
    EXPECT_EQ(subjectOf(qm::FindCertBySerial(stores, "00A1B2 0A1B", issuer)), "CN=One");
    EXPECT_EQ(home.ui().requests().size(), 1u);
    // Two numbers, one hit: no dialog.
    EXPECT_EQ(subjectOf(qm::FindCertBySerial(stores, "0A1B 7777", issuer)), "CN=Two");
    EXPECT_EQ(home.ui().requests().size(), 1u);
}

// IsCertExists reports only through its numeric result and leaves errorNum alone, so the -10002
// left by the failed decode survives every lookup. A null DN gives 0. The full subject and the
// lower-case name give 1, while CN=Test User gives 0.
TEST_F(ControlTest, IsCertExistsAnswersThroughItsResultOnly) {
    TestPki pki(home);
    pki.user("Test User").subject({{"O", "Bank"}, {"CN", "Test User"}}).install();
    call(control(), "QMBase64Decode", {"YWJ"});  // leaves an error that must stay
    struct Case {
        ScriptValue dn;
        uint32_t result;
    } cases[] = {
        {ScriptValue::null(), 0},
        {"O=Bank, CN=Test User", 1},
        {"test user", 1},
        {"CN=Test User", 0},
    };
    for (const Case& c : cases) {
        CallResult result = call(control(), "IsCertExists", {c.dn});
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_EQ(static_cast<uint32_t>(result.number()), c.result);
    }
    EXPECT_EQ(errorNum(control()), -10002);

    // No provider handle can be had: the default container is in the way.
    // (The calls above made the container; a plain file takes its place.)
    const auto container = home.path() / "keys" / crypto::defaultContainerName();
    std::filesystem::remove_all(container);
    writeFile(container, "not a folder");
    CallResult refused = call(control(), "IsCertExists", {"O=Bank, CN=Test User"});
    // The code comes back as an unsigned 32-bit number: 2^32 − 10019 = 4294957277.
    EXPECT_EQ(static_cast<uint32_t>(refused.number()), 4294957277u);  // -10019
}

// Subjects are joined with semicolons in the order the issuers are given, with each issuer's
// certificates in install order. A repeated issuer repeats its subjects, an empty trailing piece
// adds nothing, and an unknown issuer gives an empty string. A null argument returns S_FALSE.
TEST_F(ControlTest, SubjectsByIssuers) {
    TestPki pki(home);
    const PkiCert a = pki.ca("A").subject({{"CN", "Issuer A"}}).install();
    const PkiCert b = pki.ca("B").subject({{"CN", "Issuer B"}}).install();
    pki.user("1").subject({{"CN", "One"}}).issuedBy(b).install();
    pki.user("2").subject({{"CN", "Two"}}).issuedBy(a).install();
    pki.user("3").subject({{"CN", "Three"}}).issuedBy(b).install();
    struct Case {
        const char* issuers;
        const char* subjects;
    } cases[] = {
        {"CN=Issuer A;CN=Issuer B", "CN=Two;CN=One;CN=Three"},
        {"CN=Issuer B;CN=Issuer B", "CN=One;CN=Three;CN=One;CN=Three"},
        {"CN=Issuer A;", "CN=Two"},
        {"CN=Nobody", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issuers);
        CallResult result = call(control(), "QMEnumCertsDNByIssers", {c.issuers});
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_EQ(result.text(), c.subjects);
    }
    EXPECT_EQ(call(control(), "QMEnumCertsDNByIssers", {ScriptValue::null()}).hr, S_FALSE);
}

}  // namespace
