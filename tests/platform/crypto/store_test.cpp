/*
 * Checks how Store opens named certificate stores as folders under the test home's "stores"
 * directory and how it reads, searches, adds to and removes from them. Each test installs
 * certificates through TestPki or writes files straight into a store folder, then opens the store
 * again and compares file stems, display names or DER bytes. Failing calls return null or false,
 * and the tests read the error code afterwards through getLastError, clearing it first with
 * setLastError(0). Several tests check that changes made on disk are seen at the next open, that
 * file names are numbered, and that writers in two processes lose no certificate.
 */
#include "platform/crypto/store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/errors.h"
#include "platform/crypto/names.h"
#include "support/test_pki.h"

using namespace crypto;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::TestPki;
using testing_support::writeFile;

namespace {

class StoreTest : public testing_support::HomeTest {
protected:
    // Bound to the fixture's home, so each certificate it installs is written into the same stores
    // folder that Store::openSystem reads.
    TestPki pki{home};
    // Tests write here directly; a store's folder is the lowercased store name.
    std::filesystem::path stores = home.path() / "stores";

    // On failure this records a non-fatal expectation with the hex error code and still returns
    // null, so callers must ASSERT_NE before dereferencing.
    std::unique_ptr<Store> open(std::string_view name) {
        auto store = Store::openSystem(name);
        EXPECT_NE(store, nullptr) << name << " error " << std::hex << getLastError();
        return store;
    }

    // Stems in the store's enumeration order, so one comparison checks both which files were
    // accepted and how they were sorted.
    static std::vector<std::string> stems(const Store& store) {
        std::vector<std::string> out;
        for (const auto& cert : store.certificates()) out.push_back(cert->fileStem());
        return out;
    }

    static std::vector<std::string> displayNames(const Store& store) {
        std::vector<std::string> out;
        for (const auto& cert : store.certificates()) out.push_back(simpleDisplayName(*cert, false));
        return out;
    }
};

// Only parseable certificate files count, and they are sorted by file name, not by the order they
// were written.
TEST_F(StoreTest, EnumeratesInFileNameOrderAndSkipsWhatDoesNotParse) {
    const auto a = pki.user("A").withoutKey().inNoStore().install();
    const auto b = pki.user("B").withoutKey().inNoStore().install();
    const auto c = pki.user("C").withoutKey().inNoStore().install();
    const auto folder = stores / "addressbook";
    writeFile(folder / "0002-b.cer", b.der());
    writeFile(folder / "0001-a.crt", a.pem());
    // The key PEM comes before the certificate, so the reader must skip it and not give up on the
    // file.
    writeFile(folder / "0010-c.pem", c.keyPem() + c.pem());  // first certificate of the file
    writeFile(folder / "0006-b-upper.CER", b.der());
    writeFile(folder / "0007-a-base64.cer", a.pem());  // Base64 in a .cer, as users save them
    writeFile(folder / "0003-garbage.cer", "not a certificate");
    writeFile(folder / "0004-empty.cer", "");
    writeFile(folder / "0005-truncated.cer", a.der().substr(0, 100));
    writeFile(folder / "0008-notes.txt", a.der());
    // A directory with a certificate extension must be skipped, not opened.
    std::filesystem::create_directories(folder / "0009-folder.cer");
    ASSERT_EQ(::mkfifo((folder / "0011-fifo.cer").c_str(), 0600), 0);  // must not block the open

    // The mixed-case name maps to the lowercase folder written above.
    const auto store = open("AddressBook");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), "addressbook");
    // Traced: 0003 to 0005 fail to parse, 0008 has a .txt extension, 0009 is a directory and 0011
    // is a FIFO, which leaves 0001, 0002, 0006 (upper-case .CER), 0007 and 0010.
    EXPECT_EQ(stems(*store), (std::vector<std::string>{"0001-a", "0002-b", "0006-b-upper", "0007-a-base64", "0010-c"}));
    // The names show that 0006 and 0007 are copies of B and A, whatever the encoding.
    EXPECT_EQ(displayNames(*store), (std::vector<std::string>{"A", "B", "B", "A", "C"}));
    EXPECT_EQ(store->certificates()[0]->storeName(), "addressbook");
    // A certificate read from PEM reports the same DER bytes as the original.
    EXPECT_EQ(store->certificates()[0]->der(), a.der());
}

TEST_F(StoreTest, OpeningCreatesOrRefuses) {
    // A name with no folder yet gives an empty store and creates its lowercase folder.
    const auto created = open("Fresh");
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->certificates().empty());
    EXPECT_TRUE(std::filesystem::is_directory(stores / "fresh"));

    // One store, whatever the case of its name.
    const auto root = open("ROOT");
    ASSERT_NE(root, nullptr);
    // The uppercase name resolves to the same "root" folder, which holds exactly the PKI's root
    // certificate.
    EXPECT_EQ(root->folder(), stores / "root");
    ASSERT_EQ(root->certificates().size(), 1u);
    EXPECT_EQ(root->certificates()[0]->der(), pki.root().der());

    // A plain file in the store's place makes the open fail with ERROR_PATH_NOT_FOUND instead of
    // being replaced.
    writeFile(stores / "blocked", "a plain file where the store folder should be");
    struct Case {
        const char* name;
        uint32_t error;
    };
    const Case cases[] = {
        {"blocked", ERROR_PATH_NOT_FOUND},
        {"", E_INVALIDARG},      // a store has a name
        {"..", E_INVALIDARG},    // not a plain file name
        {".", E_INVALIDARG},     // not a plain file name
        {"a/b", E_INVALIDARG},   // a separator would leave the stores folder
        {"a\\b", E_INVALIDARG},  // either separator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a code left by an earlier case cannot make this case pass.
        setLastError(0);
        EXPECT_EQ(Store::openSystem(c.name), nullptr);
        EXPECT_EQ(getLastError(), c.error);
    }
}

TEST_F(StoreTest, NoStoresFolderAtAll) {
    // Here the whole stores folder, not one store, is replaced by a plain file.
    std::filesystem::remove_all(stores);
    writeFile(stores, "a plain file where the stores folder should be");
    setLastError(0);
    EXPECT_EQ(Store::openSystem("my"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(StoreTest, FindsBySubjectAndIssuerWithContinuation) {
    const auto first = pki.user("Test User").install();
    const auto chinese = pki.user("\xE6\xB5\x8B\xE8\xAF\x95\xE7\x94\xA8\xE6\x88\xB7").install();  // 测试用户
    const auto other = pki.user("Other Person").issuedBy(pki.root()).install();
    // This explicit subject must equal the one built by default for "Test User", since the search
    // by first's subject DER below returns both.
    const auto second = pki.user("Second").subject({{"C", "CN"}, {"O", "Quillmark Test"}, {"CN", "Test User"}}).install();
    const auto store = open("my");
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->certificates().size(), 4u);

    // Walks every match, then reports "not found".
    auto walk = [&](auto find) {
        std::vector<std::string> found;
        const Certificate* previous = nullptr;
        // Each call gets the previous match and resumes after it; the loop ends at the first null.
        while (const CertPtr cert = find(previous)) {
            found.push_back(cert->der());
            previous = cert.get();
        }
        // Running out of matches must set CRYPT_E_NOT_FOUND, not leave the error untouched.
        EXPECT_EQ(getLastError(), CRYPT_E_NOT_FOUND);
        return found;
    };
    using Ders = std::vector<std::string>;
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findBySubjectName(first.cert->subjectDer(), p); }),
              (Ders{first.der(), second.der()}));
    // Subject string search matches substrings without regard to case.
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findBySubjectString(u"tEST usER", p); }),
              (Ders{first.der(), second.der()}));
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findBySubjectString(u"\u6D4B\u8BD5", p); }),
              (Ders{chinese.der()}));
    // The string spans more than one name attribute and matches all four, in file order.
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findBySubjectString(u"CN, quillmark", p); }),
              (Ders{first.der(), chinese.der(), other.der(), second.der()}));
    // The certificate issued by the root is left out; the other three share the intermediate as
    // issuer.
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findByIssuerString(u"QUILLMARK TEST CA", p); }),
              (Ders{first.der(), chinese.der(), second.der()}));
    // An empty search string matches every certificate.
    EXPECT_EQ(walk([&](const Certificate* p) { return store->findByIssuerString(u"", p); }).size(), 4u);
    EXPECT_TRUE(walk([&](const Certificate* p) { return store->findBySubjectString(u"nobody", p); }).empty());

    // A context from another open of the same store continues where it is.
    const auto again = open("my");
    // Taken from a second open, so the continuation below gets an object that this store never
    // returned.
    const CertPtr fromOther = again->findBySubjectString(u"test user", nullptr);
    ASSERT_NE(fromOther, nullptr);
    const CertPtr next = store->findBySubjectString(u"test user", fromOther.get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->der(), second.der());

    // A certificate that is not from this store cannot say where to go on.
    setLastError(0);
    // A certificate parsed on its own belongs to no store, so it is refused with E_INVALIDARG
    // rather than treated as the end of the search.
    EXPECT_EQ(store->findBySubjectString(u"test", Certificate::fromDer(first.der()).get()), nullptr);
    EXPECT_EQ(getLastError(), E_INVALIDARG);
}

TEST_F(StoreTest, FindsIssuerAndRecipient) {
    // The leading zero byte keeps the DER integer positive, because A2 has its high bit set.
    const auto user = pki.user("Test User").serial("00A2").install();
    const auto ca = open("ca");
    const auto my = open("my");
    // The "ca" store holds the intermediate, which issues user certificates.
    const CertPtr issuer = ca->findIssuerOf(*user.cert);
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(issuer->der(), pki.intermediate().der());
    setLastError(0);
    EXPECT_EQ(my->findIssuerOf(*user.cert), nullptr);
    EXPECT_EQ(getLastError(), CRYPT_E_NOT_FOUND);

    // The serial is matched on its encoded bytes, leading zero included, so the one-byte form
    // below is a different number and finds nothing.
    const CertPtr recipient = my->findByIssuerAndSerial(user.cert->issuerDer(), std::string("\x00\xA2", 2));
    ASSERT_NE(recipient, nullptr);
    EXPECT_EQ(recipient->der(), user.der());
    EXPECT_EQ(my->findByIssuerAndSerial(user.cert->issuerDer(), "\xA2"), nullptr);  // a negative number
    // The right serial under the wrong name fails too: issuer and serial must both match.
    EXPECT_EQ(my->findByIssuerAndSerial(user.cert->subjectDer(), std::string("\x00\xA2", 2)), nullptr);
}

TEST_F(StoreTest, KeyProviderPropertyRoundTrip) {
    const auto user = pki.user("Test User").install();
    const auto signer = pki.user("Signer").keySpec(AT_SIGNATURE).container("signing keys").install();
    const auto noKey = pki.user("No Key").withoutKey().install();
    // The property lives in a text file beside the certificate, one key=value line each for
    // provider, type, container and keyspec, every line ending in a newline.
    EXPECT_EQ(readFile(user.keyProvFile),
              "provider=Microsoft Enhanced Cryptographic Provider v1.0\ntype=1\ncontainer=Test User\nkeyspec=1\n");

    auto store = open("my");
    ASSERT_EQ(store->certificates().size(), 3u);
    EXPECT_EQ(store->certificates()[0]->keyProvInfo(),
              (KeyProvInfo{"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, "Test User", AT_KEYEXCHANGE}));
    EXPECT_EQ(store->certificates()[1]->keyProvInfo(),
              (KeyProvInfo{"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, "signing keys", AT_SIGNATURE}));
    // A certificate installed without a key has no property file, so no value.
    EXPECT_FALSE(store->certificates()[2]->keyProvInfo().has_value());

    // A damaged property is no property; the certificate stays.
    writeFile(user.keyProvFile, "provider=x\ncontainer=\n");
    store = open("my");
    ASSERT_EQ(store->certificates().size(), 3u);
    EXPECT_FALSE(store->certificates()[0]->keyProvInfo().has_value());

    // Adding a certificate the store holds gives it the new property, no second file.
    const KeyProvInfo newInfo{"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, "elsewhere", AT_SIGNATURE};
    // The DER is already in the store, so the add finds its file and only rewrites the property,
    // and the count stays at three.
    const CertPtr updated = store->add(noKey.der(), newInfo);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->file(), noKey.certFile);
    EXPECT_EQ(updated->keyProvInfo(), newInfo);
    EXPECT_EQ(store->certificates().size(), 3u);
    // A fresh open reads the new property, so it was written to disk.
    EXPECT_EQ(open("my")->certificates()[2]->keyProvInfo(), newInfo);

    // A property that would not read back is refused.
    setLastError(0);
    // A newline in the container would split the line-based file, so the add fails and the stored
    // property stays as it was.
    EXPECT_EQ(store->add(noKey.der(), KeyProvInfo{"P", 1, "two\nlines", 1}), nullptr);
    EXPECT_EQ(getLastError(), E_INVALIDARG);
    EXPECT_EQ(open("my")->certificates()[2]->keyProvInfo(), newInfo);
}

// A store is kept in memory between opens; whatever another process does to
// its folder in between is seen by the very next open.
TEST_F(StoreTest, EveryChangeOnDiskIsSeenAtTheNextOpen) {
    const auto a = pki.user("A").withoutKey().inNoStore().install();
    const auto b = pki.user("B").withoutKey().inNoStore().install();
    const auto folder = stores / "addressbook";
    const auto file = folder / "0001-x.cer";
    // Each call opens the store anew, so every comparison goes through Store::openSystem.
    const auto names = [&] { return displayNames(*open("addressbook")); };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a certificate added", [&] { writeFile(file, a.der()); }, {"A"}},
        {"its file rewritten in place", [&] { writeFile(file, b.der()); }, {"B"}},
        {"its file replaced by a rename",
         [&] {
             writeFile(folder / ".new", a.der());
             // The file keeps its name but has new contents, and the next open must still see the
             // change.
             std::filesystem::rename(folder / ".new", file);
         },
         {"A"}},
        {"a second one added", [&] { writeFile(folder / "0002-b.cer", b.der()); }, {"A", "B"}},
        {"the first removed", [&] { std::filesystem::remove(file); }, {"B"}},
        {"the folder removed and made again",
         [&] {
             std::filesystem::remove_all(folder);
             std::filesystem::create_directories(folder);
             writeFile(folder / "0003-a.cer", a.der());
         },
         {"A"}},
    };
    // The first open fills the in-memory copy that later opens can reuse.
    names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(), names());  // opened twice: the second comes from memory
        c.change();
        EXPECT_EQ(names(), c.expected);
    }

    // A key-provider property written beside a certificate already read.
    const auto user = pki.user("Later Key").withoutKey().install();
    // The newest certificate in "my" has no key, so no property yet.
    ASSERT_FALSE(open("my")->certificates().back()->keyProvInfo());
    std::filesystem::path property = user.certFile;
    // replace_extension changes the path in place, giving the property file name beside the
    // certificate file.
    writeFile(property.replace_extension(".keyprov"),
              "provider=Microsoft Enhanced Cryptographic Provider v1.0\ntype=1\ncontainer=c\nkeyspec=1\n");
    EXPECT_TRUE(open("my")->certificates().back()->keyProvInfo());
}

TEST_F(StoreTest, AddNamesFilesInOrderAndRemoveKeepsTheKey) {
    const auto a = pki.user("First User").inNoStore().install();
    // The slash, like the space in the first name, becomes an underscore in the file label.
    const auto b = pki.user("Second/User").withoutKey().inNoStore().install();
    auto store = open("other");
    const CertPtr addedA = store->add(a.der());
    ASSERT_NE(addedA, nullptr);
    // In an empty folder numbering starts at 0001, followed by the label and .cer.
    EXPECT_EQ(addedA->file().filename(), "0001-First_User.cer");
    EXPECT_EQ(readFile(addedA->file()), a.der());

    writeFile(store->folder() / "0041-by-hand.cer", "unparsable, but its number counts");
    // The next number is one past the highest number in the folder, even if that file does not
    // parse: 0041 gives 0042.
    const CertPtr addedB = store->add(b.der(), KeyProvInfo{"P", 1, "C", AT_KEYEXCHANGE});
    ASSERT_NE(addedB, nullptr);
    EXPECT_EQ(addedB->fileStem(), "0042-Second_User");
    EXPECT_EQ(stems(*store), (std::vector<std::string>{"0001-First_User", "0042-Second_User"}));

    setLastError(0);
    // Bytes that are not DER are refused with CRYPT_E_OSS_ERROR.
    EXPECT_EQ(store->add("not DER"), nullptr);
    EXPECT_EQ(getLastError(), CRYPT_E_OSS_ERROR);

    // Removal deletes both the certificate file and its .keyprov file.
    ASSERT_TRUE(store->remove(*addedB));
    EXPECT_FALSE(std::filesystem::exists(addedB->file()));
    EXPECT_FALSE(std::filesystem::exists(store->folder() / "0042-Second_User.keyprov"));
    EXPECT_EQ(stems(*store), (std::vector<std::string>{"0001-First_User"}));
    setLastError(0);
    // The second removal finds nothing, returns false and sets CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(store->remove(*addedB));
    EXPECT_EQ(getLastError(), CRYPT_E_NOT_FOUND);

    // Removing a user's certificate from "my" leaves its key container.
    const auto user = pki.user("Test User").install();
    auto my = open("my");
    ASSERT_TRUE(my->remove(*my->certificates()[0]));
    EXPECT_FALSE(std::filesystem::exists(user.certFile));
    EXPECT_FALSE(std::filesystem::exists(user.keyProvFile));
    // The key file itself stays; only the certificate and its property go.
    EXPECT_TRUE(std::filesystem::exists(user.keyFile));
    EXPECT_TRUE(open("my")->certificates().empty());
}

// Two processes adding certificates with one subject (so one file label)
// to one store: each add takes the folder's lock and reads it again, so no
// process picks a file name that the other has just taken.
TEST_F(StoreTest, WritersInTwoProcessesLoseNothing) {
    constexpr int PER_WRITER = 60;
    const auto first = pki.user("Same Subject").inNoStore().install();
    std::vector<std::string> ders[2];
    for (auto& list : ders) {
        // Each certificate is distinct but has the same subject, so every add in both processes
        // competes for names with one label.
        for (int i = 0; i < PER_WRITER; ++i) list.push_back(pki.user("Same Subject").sameKeyAs(first).inNoStore().install().der());
    }
    std::vector<pid_t> writers;
    for (const auto& list : ders) {
        // Forked after the DER lists are built, so each child has its own copy of its list.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            const auto store = Store::openSystem("my");
            // A null store counts as a failure for every certificate.
            for (const auto& der : list) failures += store && store->add(der) ? 0 : 1;
            ::_exit(failures == 0 && store ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Both children must exit with 0, meaning every one of their adds succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto my = open("my");
    std::vector<std::string> stored;
    for (const auto& cert : my->certificates()) stored.push_back(cert->der());
    // Exactly 120 entries, each found below: no add overwrote another's file.
    EXPECT_EQ(stored.size(), 2u * PER_WRITER);
    for (const auto& list : ders) {
        for (const auto& der : list) EXPECT_NE(std::find(stored.begin(), stored.end(), der), stored.end());
    }
}

// A temporary file that a writer killed part-way left behind is removed by
// the next writer, under the lock; the store never shows it.
TEST_F(StoreTest, LeftoversOfAKilledWriterAreRemovedByTheNext) {
    auto store = open("my");
    // A leftover temporary file, hidden by its leading dot and ending in .tmp.
    writeFile(store->folder() / ".0001-Half.cer.4242.0.tmp", "half a certificate");
    // The add both removes the leftover and stores the new certificate.
    ASSERT_NE(store->add(pki.user("Next Writer").inNoStore().install().der()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(store->folder() / ".0001-Half.cer.4242.0.tmp"));
    // The new certificate still gets 0001, so the leftover's number is not counted.
    EXPECT_EQ(stems(*open("my")), (std::vector<std::string>{"0001-Next_Writer"}));
}

TEST_F(StoreTest, RevocationListsLiveInTheIssuersStore) {
    const auto revoked = pki.user("Revoked").install();
    const auto good = pki.user("Good").install();
    // Installing certificates writes no revocation list; the list appears only after pki.revoke.
    EXPECT_TRUE(open("ca")->crls().empty()) << "no CRL until one is asked for";

    pki.revoke(revoked);
    auto ca = open("ca");
    ASSERT_EQ(ca->crls().size(), 1u);
    const CrlPtr crl = ca->crls()[0];
    // The list sits in "ca" because its issuer is the intermediate that issued both users.
    EXPECT_EQ(crl->issuerDer(), pki.intermediate().cert->subjectDer());
    EXPECT_EQ(crl->storeName(), "ca");
    EXPECT_TRUE(crl->lists(revoked.cert->serialNumber()));
    EXPECT_FALSE(crl->lists(good.cert->serialNumber()));
    EXPECT_TRUE(open("root")->crls().empty());

    // A newer list of the same issuer replaces the old one in its file.
    pki.revoke(good);
    ca = open("ca");
    ASSERT_EQ(ca->crls().size(), 1u);
    // The newer list is written to the old list's file rather than beside it.
    EXPECT_EQ(ca->crls()[0]->file(), crl->file());
    EXPECT_TRUE(ca->crls()[0]->lists(good.cert->serialNumber()));

    // An older one does not.
    setLastError(0);
    // An older list of the same issuer is refused with CRYPT_E_EXISTS and the newer one stays.
    EXPECT_EQ(ca->addCrl(crl->der()), nullptr);
    EXPECT_EQ(getLastError(), CRYPT_E_EXISTS);
    EXPECT_TRUE(open("ca")->crls()[0]->lists(good.cert->serialNumber()));

    // PEM lists are found too, and other files beside them do not disturb.
    const CrlPtr rootCrl = pki.crlFor(pki.root());
    const auto root = open("root");
    ASSERT_EQ(root->crls().size(), 1u);
    // A by-hand PEM list with a body that does not decode as a list; the root store still counts
    // one list.
    writeFile(stores / "root" / "9999-by-hand.crl",
              "-----BEGIN X509 CRL-----\n" + std::string("AAAA") + "\n-----END X509 CRL-----\n");
    std::string pem;
    {
        UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509_CRL(bio.get(), rootCrl->x509Crl());
        const char* data = nullptr;
        // The memory BIO's data is not NUL-terminated, so the string is built from the returned
        // length.
        const long length = BIO_get_mem_data(bio.get(), &data);
        pem = std::string(data, static_cast<size_t>(length));
    }
    // A PEM list of the root placed in another store is read there and has the same DER.
    writeFile(stores / "addressbook" / "0001-root.crl", pem);
    const auto addressbook = open("addressbook");
    ASSERT_EQ(addressbook->crls().size(), 1u);
    EXPECT_EQ(addressbook->crls()[0]->der(), rootCrl->der());
    // Adding the list to the address book changes nothing in the root store.
    EXPECT_EQ(open("root")->crls().size(), 1u);
}

}  // namespace
