// The control's own cost against the cryptography under it. Every line of the
// table is a pair run in the same process: the control doing a page's work
// through IDispatch::Invoke, by name, exactly as a page calls it, and a peer
// doing the same work with the same key, certificate and output bytes by
// calling OpenSSL, zlib or the PKCS #11 module directly, the way a program
// that owned its key in memory would. The report ends with the control's
// time over its peer's, which is the figure the goals are set in.
//
//   build/release/bin/bench_peers --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true   (one line)
//
// Repetitions and random interleaving give medians of interleaved runs, so
// that whatever else the machine is doing weighs on both sides alike.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/ikestrin_quillmark.h"
#include "control/kestrin_quillmark.h"
#include "encoding/compression.h"
#include "package/form_package.h"
#include "platform/codepage/codepage.h"
#include "platform/com/owners.h"
#include "platform/context/context.h"
#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/store.h"
#include "platform/crypto/token_provider.h"
#include "support/softhsm.h"
#include "support/test_home.h"
#include "support/test_pki.h"
#include "form_content.h"

namespace {

// Set by the peak-memory benchmark for the report's last line.
double& peakTimesContent() {
    static double value = 0;
    return value;
}

using testing_support::PkiCert;
using testing_support::TestHome;
using testing_support::TestPki;

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "bench_peers: %s\n", why.c_str());
    std::abort();
}

// --- The control, called as a page calls it ------------------------------

class Page {
public:
    Page() {
        com::Ptr<IKestrinQuillmark> control;
        if (qm::KestrinQuillmark::create(nullptr, qm::IID_IKestrinQuillmark, control.out()) != S_OK || !control)
            stop("cannot create the control");
        control_ = std::move(control);
    }

    // A method call or property get: names are looked up on every call, as
    // a script engine does for `q.QMDetachedSign(...)`. The string
    // arguments are made once, outside the timing: making them is the
    // script engine's cost, not the control's.
    com::Variant call(const char16_t* name, std::initializer_list<const std::u16string*> args,
                      uint16_t flags = DISPATCH_METHOD) {
        std::vector<VARIANT> reversed;
        for (auto it = std::rbegin(args); it != std::rend(args); ++it) reversed.push_back(*argument(**it).get());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
        com::Variant result;
        uint32_t argError = 0;
        if (control_->Invoke(idOf(name), IID_NULL, 0, flags, &params, result.get(), nullptr, &argError) != S_OK)
            stop("Invoke failed");
        return result;
    }

    int32_t errorNum() {
        const com::Variant value = call(u"errorNum", {}, DISPATCH_PROPERTYGET);
        return value.type() == VT_I4 ? value.get()->lVal : -1;
    }

    // A page checks errorNum after each call; so does the benchmark, once
    // before timing, so that a broken setup is never timed as a fast failure.
    com::Variant checked(const char16_t* name, std::initializer_list<const std::u16string*> args) {
        com::Variant result = call(name, args);
        if (const int32_t code = errorNum(); code != 0)
            stop(codepage::utf8FromWide(name) + " answered " + std::to_string(code));
        return result;
    }

private:
    // Texts are the benchmark's constants: one string each for the run.
    const com::Variant& argument(const std::u16string& text) {
        auto& slot = arguments_[&text];
        if (!slot) slot = std::make_unique<com::Variant>(com::Bstr(text));
        return *slot;
    }

    DISPID idOf(const char16_t* name) {
        std::u16string copy(name);
        LPOLESTR names[] = {copy.data()};
        DISPID id = DISPID_UNKNOWN;
        if (control_->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) stop("no member " + codepage::utf8FromWide(name));
        return id;
    }

    com::Ptr<IKestrinQuillmark> control_;
    std::map<const std::u16string*, std::unique_ptr<com::Variant>> arguments_;
};

std::u16string textOf(const com::Variant& value) {
    if (value.type() != VT_BSTR) stop("not a string result");
    const BSTR text = value.get()->bstrVal;
    return std::u16string(text ? text : u"", SysStringLen(text));
}

// --- The world both sides work in ------------------------------------------

// A test home with the signer in "MY" (its key in a key container), the
// issuers in "CA" and "Root". `extra` more certificates of other people go
// into "MY" first, as on a machine where many have been imported; the usual
// world has 9 certificates in "MY".
constexpr int USUAL_EXTRA = 8;

struct World {
    TestHome home;
    TestPki pki{home};
    PkiCert signer;

    explicit World(int extra) {
        home.ui().onUnanswered(
            [](const ui::RecordedRequest& request) { stop("the user interface was asked something: " + request.json); });
        for (int i = 0; i < extra; ++i) pki.user("Colleague " + std::to_string(i)).withoutKey().install();
        signer = pki.user("Bench Signer").install();
        codepage::setAnsiCodePage(codepage::CP_GBK);
    }
};

// Worlds live for the whole run; a benchmark makes its own the current one.
World& world(int extra = USUAL_EXTRA) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& slot = worlds[extra];
    if (!slot) slot = std::make_unique<World>(extra);
    platform::install(&slot->home.context());
    return *slot;
}

using bench::formContent;

std::u16string wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// --- Peers: OpenSSL directly -------------------------------------------------

struct EncodeContextFree {
    void operator()(EVP_ENCODE_CTX* context) const { EVP_ENCODE_CTX_free(context); }
};
using EncodeContext = std::unique_ptr<EVP_ENCODE_CTX, EncodeContextFree>;

std::string base64Wrapped(std::string_view bytes) {
    EncodeContext context(EVP_ENCODE_CTX_new());
    std::string text(bytes.size() / 48 * 65 + 130, '\0');
    EVP_EncodeInit(context.get());
    int written = 0;
    int total = 0;
    // EVP_EncodeUpdate takes an int length: feed it in pieces.
    for (size_t at = 0; at < bytes.size();) {
        const size_t piece = std::min<size_t>(bytes.size() - at, 48 * 1024 * 1024);
        if (EVP_EncodeUpdate(context.get(), reinterpret_cast<unsigned char*>(text.data()) + total, &written,
                             reinterpret_cast<const unsigned char*>(bytes.data()) + at, static_cast<int>(piece)) != 1)
            stop("EVP_EncodeUpdate");
        total += written;
        at += piece;
    }
    EVP_EncodeFinal(context.get(), reinterpret_cast<unsigned char*>(text.data()) + total, &written);
    text.resize(static_cast<size_t>(total + written));
    return text;
}

std::string base64Decoded(std::string_view text) {
    EncodeContext context(EVP_ENCODE_CTX_new());
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    EVP_DecodeInit(context.get());
    int written = 0;
    int total = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t piece = std::min<size_t>(text.size() - at, 64 * 1024 * 1024);
        if (EVP_DecodeUpdate(context.get(), reinterpret_cast<unsigned char*>(bytes.data()) + total, &written,
                             reinterpret_cast<const unsigned char*>(text.data()) + at, static_cast<int>(piece)) < 0)
            stop("EVP_DecodeUpdate");
        total += written;
        at += piece;
    }
    EVP_DecodeFinal(context.get(), reinterpret_cast<unsigned char*>(bytes.data()) + total, &written);
    bytes.resize(static_cast<size_t>(total + written));
    return bytes;
}

std::string derOf(PKCS7* message) {
    const int length = i2d_PKCS7(message, nullptr);
    if (length <= 0) stop("i2d_PKCS7");
    std::string der(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PKCS7(message, &out);
    return der;
}

// SignedData, SHA-1, no attributes, the signer's certificate: the control's
// form, as OpenSSL makes it from a key it holds.
std::string peerSign(const PkiCert& signer, std::string_view data, bool detached) {
    int flags = PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
    if (detached) flags |= PKCS7_DETACHED;
    crypto::UniquePtr<PKCS7> message(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!message || !PKCS7_sign_add_signer(message.get(), signer.x509(), signer.key.get(), EVP_sha1(), flags))
        stop("PKCS7_sign");
    crypto::UniquePtr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (PKCS7_final(message.get(), in.get(), flags) != 1) stop("PKCS7_final");
    return base64Wrapped(derOf(message.get()));
}

// Verification as the control does it: the signature, then the signer's
// chain to a trusted root through the intermediates.
struct PeerVerifier {
    crypto::UniquePtr<X509_STORE> trusted{X509_STORE_new()};

    explicit PeerVerifier(const TestPki& pki) {
        X509_STORE_add_cert(trusted.get(), pki.root().x509());
        X509_STORE_add_cert(trusted.get(), pki.intermediate().x509());
    }

    std::string verify(std::string_view base64, std::string_view detachedContent) {
        const std::string der = base64Decoded(base64);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        crypto::UniquePtr<PKCS7> message(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
        if (!message) stop("d2i_PKCS7");
        crypto::UniquePtr<BIO> content(
            detachedContent.data() ? BIO_new_mem_buf(detachedContent.data(), static_cast<int>(detachedContent.size()))
                                   : nullptr);
        crypto::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
        if (PKCS7_verify(message.get(), nullptr, trusted.get(), content.get(), out.get(), PKCS7_BINARY) != 1)
            stop("PKCS7_verify");
        char* bytes = nullptr;
        const long length = BIO_get_mem_data(out.get(), &bytes);
        return std::string(bytes, static_cast<size_t>(length));
    }
};

// --- The pairs ------------------------------------------------------------------

void detachedSign(benchmark::State& state, int64_t size, int extra, bool peer) {
    World& w = world(extra);
    const std::string data = formContent(size);
    const std::u16string text = wide(data);
    const std::u16string dn = u"CN=Bench Signer";
    Page page;
    const std::u16string expected = textOf(page.checked(u"QMDetachedSign", {&text, &dn}));
    if (wide(peerSign(w.signer, data, true)) != expected) stop("the peer's detached signature differs");
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(peerSign(w.signer, data, true));
        } else {
            benchmark::DoNotOptimize(page.call(u"QMDetachedSign", {&text, &dn}));
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void attachedSign(benchmark::State& state, int64_t size, bool peer) {
    World& w = world();
    const std::string data = formContent(size);
    const std::u16string text = wide(data);
    const std::u16string dn = u"CN=Bench Signer";
    Page page;
    page.checked(u"QMSetPlainText", {&text});
    const std::u16string expected = textOf(page.checked(u"QMAttachedSign", {&dn}));
    if (wide(peerSign(w.signer, data, false)) != expected) stop("the peer's attached signature differs");
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(peerSign(w.signer, data, false));
        } else {
            page.call(u"QMSetPlainText", {&text});
            benchmark::DoNotOptimize(page.call(u"QMAttachedSign", {&dn}));
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void detachedVerify(benchmark::State& state, int64_t size, bool peer) {
    World& w = world();
    const std::string data = formContent(size);
    const std::u16string text = wide(data);
    const std::string signature = peerSign(w.signer, data, true);
    const std::u16string signatureText = wide(signature);
    Page page;
    page.checked(u"QMDetachedVerify", {&signatureText, &text});
    PeerVerifier verifier(w.pki);
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(verifier.verify(signature, data));
        } else {
            benchmark::DoNotOptimize(page.call(u"QMDetachedVerify", {&signatureText, &text}));
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void attachedVerify(benchmark::State& state, int64_t size, bool peer) {
    World& w = world();
    const std::string data = formContent(size);
    const std::string signature = peerSign(w.signer, data, false);
    const std::u16string signatureText = wide(signature);
    Page page;
    page.checked(u"QMAttachedVerify", {&signatureText});
    if (textOf(page.checked(u"QMGetPlainText", {})) != wide(data)) stop("QMGetPlainText gave back other content");
    PeerVerifier verifier(w.pki);
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(verifier.verify(signature, {}));
        } else {
            page.call(u"QMAttachedVerify", {&signatureText});
            benchmark::DoNotOptimize(page.call(u"QMGetPlainText", {}));
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void base64Encode(benchmark::State& state, int64_t size, bool peer) {
    world();
    const std::string data = formContent(size);
    const std::u16string text = wide(data);
    Page page;
    if (textOf(page.checked(u"QMBase64Encode", {&text})) != wide(base64Wrapped(data)))
        stop("QMBase64Encode and the peer differ");
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(base64Wrapped(data));
        } else {
            benchmark::DoNotOptimize(page.call(u"QMBase64Encode", {&text}));
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void base64Decode(benchmark::State& state, int64_t size, bool peer) {
    world();
    const std::string encoded = base64Wrapped(formContent(size));
    const std::u16string text = wide(encoded);
    Page page;
    if (textOf(page.checked(u"QMBase64Decode", {&text})) != wide(base64Decoded(encoded)))
        stop("QMBase64Decode and the peer differ");
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(base64Decoded(encoded));
        } else {
            benchmark::DoNotOptimize(page.call(u"QMBase64Decode", {&text}));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
}

// A page builds a form of many items; the peer lists the same items and
// composes the agreed plaintext once. The control keeps the pending text up
// to date after every call, so its figure must stay linear: 10,000 items in
// milliseconds.
void formItems(benchmark::State& state, int64_t items, bool peer) {
    world();
    std::vector<std::u16string> values;
    for (int64_t i = 0; i < items; ++i) values.push_back(u"field " + wide(std::to_string(i)) + u" = value");
    for (auto _ : state) {
        if (peer) {
            qm::FormPackage package;
            for (const auto& value : values) package.appendItem(codepage::ansiFromWide(value));
            int32_t length = 0;
            package.compose({}, &length);
            std::string composed(static_cast<size_t>(length), '\0');
            package.compose(composed, &length);
            benchmark::DoNotOptimize(composed);
        } else {
            Page page;
            for (const auto& value : values) page.call(u"QMAddFormItem", {&value});
            benchmark::DoNotOptimize(page.errorNum());
        }
    }
    state.SetItemsProcessed(state.iterations() * items);
}

// The compressed form of a signed message: the control's decompression
// against one inflate into a buffer of the right size.
void decompress(benchmark::State& state, int64_t size, bool peer) {
    World& w = world();
    const std::string message = peerSign(w.signer, formContent(size), false);
    std::string compressed = message;
    if (!qm::compressMessage(compressed, 0)) stop("compressMessage left the message as it was");
    for (auto _ : state) {
        if (peer) {
            z_stream stream{};
            if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) stop("inflateInit2");
            std::string out(message.size(), '\0');
            stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
            stream.avail_in = static_cast<uInt>(compressed.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            if (inflate(&stream, Z_FINISH) != Z_STREAM_END) stop("inflate");
            inflateEnd(&stream);
            benchmark::DoNotOptimize(out);
        } else {
            std::string text = compressed;
            if (!qm::decompressMessage(text)) stop("decompressMessage failed");
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// A signature on a SoftHSM2 token: the control's token signing member (a
// warning, two hash messages, signed on the token through its provider)
// against a program that keeps one logged-in session and calls C_Sign.
struct TokenWorld {
    TestHome home;
    TestPki pki{home};
    testing_support::SoftHsm hsm{home};
    PkiCert user;

    TokenWorld() {
        home.ui().onUnanswered(
            [](const ui::RecordedRequest& request) { stop("the user interface was asked something: " + request.json); });
        user = pki.user("Token User").inNoStore().install();
        hsm.initToken("Bench Token");
        hsm.importKey("Bench Token", user, "token key", "01");
        hsm.registerProvider("Bench Token CSP", {.token = "Bench Token"});
        testing_support::installTokenCertificate(user, "Bench Token CSP", "token key");
        codepage::setAnsiCodePage(codepage::CP_GBK);
    }
};

TokenWorld& tokenWorld() {
    static TokenWorld* instance = new TokenWorld;
    platform::install(&instance->home.context());
    return *instance;
}

// The bare loop: the module initialised once, one session logged in once,
// the key found once; each round is C_SignInit and C_Sign of a DigestInfo.
class BareToken {
public:
    BareToken() {
        library_ = ::dlopen(testing_support::SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto getList = library_ ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_, "C_GetFunctionList")) : nullptr;
        if (!getList || getList(&f_) != CKR_OK) stop("cannot load SoftHSM2");
        initialised_ = f_->C_Initialize(nullptr) == CKR_OK;
        CK_ULONG count = 16;
        CK_SLOT_ID slots[16];
        if (f_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) stop("no token");
        if (f_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) stop("no session");
        std::string pin = testing_support::TOKEN_PIN;
        if (f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK)
            stop("no login");
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE match{CKA_CLASS, &keyClass, sizeof keyClass};
        CK_ULONG found = 0;
        f_->C_FindObjectsInit(session_, &match, 1);
        f_->C_FindObjects(session_, &key_, 1, &found);
        f_->C_FindObjectsFinal(session_);
        if (found != 1) stop("no key");
    }

    std::string sign(std::string_view data) {
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        static const unsigned char prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
        std::string info(reinterpret_cast<const char*>(prefix), sizeof prefix);
        info.append(reinterpret_cast<const char*>(digest), sizeof digest);
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        std::string signature(256, '\0');
        CK_ULONG length = signature.size();
        if (f_->C_SignInit(session_, &mechanism, key_) != CKR_OK ||
            f_->C_Sign(session_, reinterpret_cast<CK_BYTE*>(info.data()), info.size(),
                       reinterpret_cast<CK_BYTE*>(signature.data()), &length) != CKR_OK)
            stop("C_Sign failed");
        signature.resize(length);
        return signature;
    }

    // Finalised when done, so that the control's runs find the module as a
    // process without this loop would.
    ~BareToken() {
        f_->C_Logout(session_);
        f_->C_CloseSession(session_);
        if (initialised_) f_->C_Finalize(nullptr);
    }
    BareToken(const BareToken&) = delete;
    BareToken& operator=(const BareToken&) = delete;

private:
    void* library_ = nullptr;
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
    bool initialised_ = false;
};

void tokenSign(benchmark::State& state, bool peer) {
    TokenWorld& w = tokenWorld();
    const std::u16string warning = u"请确认: 转账 100 元", cspHash = u"csp hash", keyHash = u"key hash";
    const std::u16string dn = u"CN=Token User";
    Page page;
    // The first signature asks for the PIN; with the token logged in, each
    // next one asks the user to confirm what it signs.
    bool loggedIn = false;
    const auto once = [&] {
        if (w.home.ui().pending() == 0) w.home.answer(loggedIn ? "yes" : std::string("pin ") + testing_support::TOKEN_PIN);
        loggedIn = true;
        page.call(u"QMSetWarningMsg", {&warning});
        page.call(u"QMSetCSPHashMsg", {&cspHash});
        page.call(u"QMSetKeyHashMsg", {&keyHash});
        return page.call(u"QMAdvFendrelAttachedSign", {&dn});
    };
    // Each side starts from a module nobody holds: the platform lets go of
    // the session it keeps before the bare loop takes the module.
    crypto::releaseTokenSessions();
    std::unique_ptr<BareToken> bare = peer ? std::make_unique<BareToken>() : nullptr;
    if (!peer) {
        once();
        if (page.errorNum() != 0) stop("QMAdvFendrelAttachedSign answered " + std::to_string(page.errorNum()));
    }
    const std::string body(120, 'b');
    for (auto _ : state) {
        if (peer) {
            benchmark::DoNotOptimize(bare->sign(body));
        } else {
            benchmark::DoNotOptimize(once());
        }
    }
}

// The peak memory of a 100 MiB attached signature made by a page through
// `quillmark run`, as a multiple of the content; beside it, the same page
// that only builds the content, which is the page's own share.
struct ProcessPeak {
    int status = -1;
    long maxRssKib = 0;
};

ProcessPeak runHost(const std::vector<std::string>& arguments, const std::filesystem::path& home) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("QUILLMARK_HOME", home.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ProcessPeak peak;
    struct rusage usage {};
    if (child > 0 && ::wait4(child, &peak.status, 0, &usage) == child) peak.maxRssKib = usage.ru_maxrss;
    return peak;
}

void peakMemory(benchmark::State& state) {
    const char* binFolder = std::getenv("QUILLMARK_BUILD_BIN");
    const std::filesystem::path bin = binFolder ? binFolder : std::filesystem::path(QUILLMARK_BENCH_BIN_DIR);
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("quillmark-peak-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const std::string quillmark = (bin / "quillmark").string();
    if (runHost({quillmark, "demo", "--home", (scratch / "home").string()}, scratch).status != 0) stop("the demo did not run");
    constexpr int64_t CONTENT = 100 * MIB;
    const std::string build =
        "var content = 'payee=Zhang San|account=6222020200112233445|amount=1024.00|memo=0123456789abcdefghijklmnop"
        "qrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0\\n';\n"
        "while (content.length < " + std::to_string(CONTENT) + ") content += content;\n"
        "content = content.substring(0, " + std::to_string(CONTENT) + ");\n";
    const std::string sign = build +
        "var q = new ActiveXObject('Quillmark.KestrinQuillmark');\n"
        "q.QMSetPlainText(content);\n"
        "var signature = q.QMAttachedSign('CN=Demo User');\n"
        "if (q.errorNum != 0 || signature.length < content.length) throw new Error('not signed: ' + q.errorNum);\n";
    testing_support::writeFile(scratch / "build.js", build);
    testing_support::writeFile(scratch / "sign.js", sign);
    ProcessPeak signing, pageAlone;
    for (auto _ : state) {
        signing = runHost({quillmark, "run", (scratch / "sign.js").string()}, scratch / "home");
        pageAlone = runHost({quillmark, "run", (scratch / "build.js").string()}, scratch / "home");
        if (signing.status != 0 || pageAlone.status != 0) stop("the page did not run");
    }
    state.counters["peak_x_content"] = static_cast<double>(signing.maxRssKib) * 1024 / CONTENT;
    state.counters["page_alone_x_content"] = static_cast<double>(pageAlone.maxRssKib) * 1024 / CONTENT;
    peakTimesContent() = static_cast<double>(signing.maxRssKib) * 1024 / CONTENT;
    std::filesystem::remove_all(scratch);
}

// --- The report -----------------------------------------------------------------

// Collects each benchmark's median (or its only run) and prints, after the
// usual table, one line per pair: control, peer (CPU time, in the unit of
// the pair's rows) and their ratio.
class PairReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            // CPU time: on a shared machine it stands still while the
            // benchmark waits for a core, where wall time does not.
            if (median || single) times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fprintf(out, "\n%-44s %14s %14s %8s\n", "pair", "control", "peer", "ratio");
        for (const auto& [name, time] : times_) {
            if (!name.ends_with("/control")) continue;
            const std::string pair = name.substr(0, name.size() - 8);
            const auto peer = times_.find(pair + "/peer");
            if (peer == times_.end()) continue;
            std::fprintf(out, "%-44s %14.3f %14.3f %7.2fx\n", pair.c_str(), time, peer->second, time / peer->second);
        }
        if (peakTimesContent() > 0) {
            std::fprintf(out, "%-44s %14.2fx the content\n", "peak memory, 100 MiB QMAttachedSign (run)",
                         peakTimesContent());
        }
    }

private:
    std::map<std::string, double> times_;
};

void registerPair(const std::string& name, std::function<void(benchmark::State&, bool)> run,
                  benchmark::TimeUnit unit = benchmark::kMicrosecond) {
    benchmark::RegisterBenchmark((name + "/control").c_str(), [run](benchmark::State& s) { run(s, false); })
        ->Unit(unit);
    benchmark::RegisterBenchmark((name + "/peer").c_str(), [run](benchmark::State& s) { run(s, true); })->Unit(unit);
}

void registerAll() {
    for (const auto& [label, size] : {std::pair{"1KiB", KIB}, std::pair{"10MiB", 10 * MIB}}) {
        const std::string at = std::string("/") + label;
        registerPair("QMDetachedSign" + at, [size](auto& s, bool p) { detachedSign(s, size, USUAL_EXTRA, p); });
        registerPair("QMAttachedSign" + at, [size](auto& s, bool p) { attachedSign(s, size, p); });
        registerPair("QMDetachedVerify" + at, [size](auto& s, bool p) { detachedVerify(s, size, p); });
        registerPair("QMAttachedVerify+QMGetPlainText" + at, [size](auto& s, bool p) { attachedVerify(s, size, p); });
    }
    // The same signature with 59 certificates in "MY" against 9: the
    // control's cost must not grow with the store.
    benchmark::RegisterBenchmark("QMDetachedSign/1KiB/59inMY/control",
                                 [](benchmark::State& s) { detachedSign(s, KIB, 58, false); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("QMDetachedSign/1KiB/59inMY/peer",
                                 [](benchmark::State& s) { detachedSign(s, KIB, USUAL_EXTRA, false); })
        ->Unit(benchmark::kMicrosecond);
    registerPair("QMBase64Encode/100MiB", [](auto& s, bool p) { base64Encode(s, 100 * MIB, p); },
                 benchmark::kMillisecond);
    registerPair("QMBase64Decode/75MB", [](auto& s, bool p) { base64Decode(s, 75'000'000 / 65 * 48, p); },
                 benchmark::kMillisecond);
    registerPair("QMAddFormItem/10000", [](auto& s, bool p) { formItems(s, 10000, p); }, benchmark::kMillisecond);
    registerPair("decompress/10MiB", [](auto& s, bool p) { decompress(s, 10 * MIB, p); }, benchmark::kMillisecond);
    registerPair("QMAdvFendrelAttachedSign/SoftHSM2", [](auto& s, bool p) { tokenSign(s, p); });
    benchmark::RegisterBenchmark("PeakMemory/QMAttachedSign/100MiB", peakMemory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
