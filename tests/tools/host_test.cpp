// The quillmark host end to end: the real executable, a fresh home for every
// test, and a fake in-process module registered into it.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/registry/registry.h"
#include "support/host_runner.h"
#include "support/process.h"
#include "support/test_home.h"

namespace {

using testing_support::HostRun;
using testing_support::readFile;
using testing_support::runHost;
using testing_support::writeFile;

// Every binary these tests run or inspect is looked up in the build's bin folder that buildBin()
// reports, so a test never picks up an installed copy.
std::filesystem::path binFolder() { return testing_support::buildBin(); }

// Each test gets a home folder of its own under the temporary directory, with the fake module
// already registered in it, and the whole folder is deleted afterwards so no test sees another's
// registry.
class HostTest : public ::testing::Test {
protected:
    // Registration runs here so that every Fake.* ProgID exists before a test body starts; a fatal
    // ASSERT in SetUp keeps the test body from running at all.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-host-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX of the buffer in place, so it needs the string's
        // writable data(); afterwards pattern holds the created folder's real name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        // This goes through host(), so registration itself is also checked for the "still alive"
        // message.
        const HostRun registered = host({"register", "--module", (binFolder() / "libqm_fake_module.so").string()});
        ASSERT_EQ(registered.exitCode, 0) << registered.err;
    }
    // The error_code overload is used so that a folder that cannot be fully removed does not throw
    // out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // Every host command in these tests passes through here, including runs that end in an error,
    // so the "still alive" check covers each of them without any test asking for it.
    HostRun host(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        HostRun run = runHost(home_, arguments, environment);
        // Whatever the page did, the host releases every object before it
        // lets the module go.
        EXPECT_EQ(run.err.find("still alive"), std::string::npos) << run.err;
        return run;
    }

    // Runs `script` as page.js with the options given before the page.
    HostRun page(const std::string& script, std::vector<std::string> options = {},
             const std::vector<std::string>& environment = {}) {
        // page.js is rewritten on each call, so a test that calls page() twice runs the second
        // script against the same home and registry.
        writeFile(home_ / "page.js", script);
        // Options go between "run" and the page path because everything after the page is handed
        // to the page itself (see the "options after the page" case below).
        options.insert(options.begin(), "run");
        options.push_back((home_ / "page.js").string());
        return host(options, environment);
    }

    // Script errors are expected to begin with this path followed by ":<line>:".
    std::string pageName() const { return (home_ / "page.js").string(); }

    std::filesystem::path home_;
};

// Many scripts start with this single line, so the lines they add are counted from 2 in the
// expected error messages.
constexpr const char* CREATE = "var o = new ActiveXObject('Fake.Object');\n";

TEST_F(HostTest, RegistrationMakesEveryProgIdCreatableAndUnregistrationRemovesThem) {
    // Fake.Object.1 has only a CLSID, Fake.Versioned only a CurVer.
    const std::string script =
        "var names = ['Fake.Object', 'Fake.Object.1', 'Fake.Versioned'];\n"
        "for (var i = 0; i < names.length; ++i) print(names[i], new ActiveXObject(names[i]).Echo('made'));\n";
    // Fake.Object.1 and Fake.Versioned take different lookup paths (a CLSID only, a CurVer only),
    // and all three must reach the same Echo.
    const HostRun created = page(script);
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.out, "Fake.Object made\nFake.Object.1 made\nFake.Versioned made\n");

    // This uses the same module path that SetUp registered, so it undoes exactly that
    // registration.
    const HostRun unregistered = host({"unregister", "--module", (binFolder() / "libqm_fake_module.so").string()});
    ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
    const HostRun refused = page(script);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, pageName() +
                               ":2: Automation server can't create object: Fake.Object is not registered (0x80040154)\n");
}

// Length checks count UTF-16 code units: four Han characters plus one surrogate pair for the emoji
// gives 6, which rules out both lossy conversion and counting the emoji as one unit.
TEST_F(HostTest, TextCrossesTheAutomationEdgeUnchanged) {
    // Chinese text, a character outside the BMP written both literally and as
    // a surrogate pair, and a lone surrogate, which UTF-16 can hold.
    const HostRun run = page(std::string(CREATE) +
                         "var s = '中文签名😀';\n"
                         "var r = o.Echo(s);\n"
                         "print(r, r === s, r.length, r === '中文签名\\uD83D\\uDE00');\n"
                         "print(o.Describe(s));\n"
                         "var made = o.Make('text');\n"
                         "print(made, made.length);\n"
                         "print(o.Describe('\\uD800x'), o.Echo('\\uD800') === '\\uD800');\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "中文签名😀 true 6 true\n"
              "BSTR[4e2d 6587 7b7e 540d d83d de00]\n"
              "中文😀 4\n"
              "BSTR[d800 0078] true\n");
}

// Integer-valued numbers take the narrowest type that holds them: 2147483647 is I4, 2147483648 and
// 4294967295 become UI4, and 4294967296 falls through to R8. -0 becomes I4(0).
TEST_F(HostTest, ArgumentsAndResultsTakeTheAutomationTypesTheControlExpects) {
    const HostRun run = page(std::string(CREATE) +
                         "print(o.Describe(1, -1, 2147483647, 2147483648, 4294967295, 4294967296, 1.5, -0,\n"
                         "                 true, false, null, undefined, '', o));\n"
                         "print('[' + o.Describe() + ']', '[' + o.Echo() + ']', '[' + o.Echo(null) + ']');\n"
                         "print(o.Make('null') === null, o.Make('empty') === undefined, o.Make('i4'),\n"
                         "      o.Make('ui4'), o.Make('r8'), o.Make('true') === true);\n"
                         "var child = o.Make('child');\n"
                         "child.Count = 5;\n"
                         "print(child.Echo('nested'), child.Count, o.Count, o.Describe(child));\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // BOOL(-1) is the automation form of true. null maps to NULL, undefined to EMPTY, and '' to an
    // empty BSTR. A missing argument and an explicit null both print as an empty string.
    EXPECT_EQ(run.out,
              "I4(1) I4(-1) I4(2147483647) UI4(2147483648) UI4(4294967295) R8(4.29497e+09) R8(1.5) I4(0) "
              "BOOL(-1) BOOL(0) NULL EMPTY BSTR[] DISPATCH\n"
              "[] [] []\n"
              "true true -5 4294967295 2.5 true\n"
              "nested 5 0 DISPATCH\n");
}

TEST_F(HostTest, PropertiesReadAndWriteThroughTheirDispatchId) {
    const HostRun run = page(std::string(CREATE) +
                         "print(o.Count);\n"
                         "o.Count = 42;\n"
                         "print(o.Count);\n"
                         "o.Count = '7';\n"
                         "print(o.Count, Host.dispatchId(o, 'Count'), Host.dispatchId(o, 'Broken'));\n"
                         "o.Count = 'seven';\n"
                         "print('not reached');\n");
    EXPECT_EQ(run.exitCode, 1);
    // The 3 and 4 are the dispatch ids the fake module gives Count and Broken; the test only
    // checks that Host.dispatchId reports them.
    EXPECT_EQ(run.out, "0\n42\n7 3 4\n");
    // Setting child.Count elsewhere does not touch this object, since each object keeps its own
    // property state.
    EXPECT_EQ(run.err, pageName() + ":7: Count: Type mismatch (0x80020005)\n");
}

TEST_F(HostTest, ScriptErrorsNameTheFileAndLine) {
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // after "page.js:"
    };
    const Case cases[] = {
        {"unknown member", std::string(CREATE) + "print('before');\no.Nope();\nprint('after');\n",
         "3: Object doesn't support this property or method: Nope"},
        {"member answering E_NOTIMPL", std::string(CREATE) + "\no.Broken();\nprint('after');\n",
         "3: Broken: Not implemented (0x80004001)"},
        {"unknown name asked of Host.dispatchId", std::string(CREATE) + "Host.dispatchId(o, 'Nope');\n",
         "2: Object doesn't support this property or method: Nope"},
        {"inside a function called from elsewhere",
         std::string(CREATE) + "function f() {\n  return o.Nope;\n}\nprint('before');\nf();\nprint('after');\n",
         "3: Object doesn't support this property or method: Nope"},
        // A script value with no automation form.
        {"plain object as argument", std::string(CREATE) + "o.Describe({});\n", "2: Describe: Type mismatch (0x80020005)"},
        {"syntax error", "var x = 1;\nvar y = ;\nprint('after');\n", "2: SyntaxError: "},
        {"thrown by the page", "print('before');\n\nthrow new Error('stop here');\n", "3: stop here"},
        {"ActiveXObject without a ProgID", "new ActiveXObject();\n", "1: TypeError: ActiveXObject needs a ProgID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = page(c.script);
        EXPECT_EQ(run.exitCode, 1);
        // rfind(text, 0) == 0 is a starts-with test. This lets the syntax-error case fix only the
        // "2: SyntaxError: " prefix and leave the rest of the message open.
        EXPECT_EQ(run.err.rfind(pageName() + ":" + c.error, 0), 0u) << run.err;
        // "after" never appearing shows that the page stopped at the first error; "before" is
        // allowed, so stdout is not required to be empty.
        EXPECT_EQ(run.out.find("after"), std::string::npos);
    }

    // A page may catch what the host throws, as a page in a browser can.
    const HostRun caught = page(std::string(CREATE) + "try { o.Nope(); } catch (e) { print('caught:', e.message); }\n");
    EXPECT_EQ(caught.exitCode, 0) << caught.err;
    EXPECT_EQ(caught.out, "caught: Object doesn't support this property or method: Nope\n");
}

TEST_F(HostTest, ObjectsThatCannotBeScriptedAreRefused) {
    // A class whose module is gone.
    {
        // The extra entries are written straight into the home's registry file. The block ends
        // before any page runs, so the Hive and Key objects are gone by then.
        registry::Hive hive(home_ / "registry.reg");
        registry::Key key;
        // createKey and setString answer 0 on success. The CLSID below points at an InprocServer32
        // file under the home that is never created.
        ASSERT_EQ(hive.createKey(registry::Root::ClassesRoot, "Fake.Missing\\CLSID", registry::KEY_WRITE, key), 0);
        ASSERT_EQ(key.setString("", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), 0);
        ASSERT_EQ(hive.createKey(registry::Root::ClassesRoot,
                                 "CLSID\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\InprocServer32", registry::KEY_WRITE,
                                 key),
                  0);
        ASSERT_EQ(key.setString("", (home_ / "gone.so").string()), 0);
        // This CLSID value is deliberately not a braced class identifier.
        ASSERT_EQ(hive.createKey(registry::Root::ClassesRoot, "Fake.BadClsid\\CLSID", registry::KEY_WRITE, key), 0);
        ASSERT_EQ(key.setString("", "not a class id"), 0);
    }
    struct Case {
        const char* name;
        // The C++ literal "\\\\" puts two backslashes into the JavaScript source, which the script
        // reads as one. That is why the expected error quotes Fake.Object\CLSID with a single
        // backslash.
        std::string progId;  // as written in the script
        std::vector<std::string> environment;
        std::string error;  // after the common prefix
    };
    const Case cases[] = {
        {"not registered", "No.Such", {}, "No.Such is not registered (0x80040154)"},
        // A ProgID is one key name; a separator would reach into another key.
        {"ProgID with a key separator", "Fake.Object\\\\CLSID", {}, "\"Fake.Object\\CLSID\" is not a ProgID (0x800401F3)"},
        // The CLSID value must be a braced class identifier.
        {"invalid class identifier", "Fake.BadClsid", {}, "Fake.BadClsid names an invalid class identifier"},
        {"module missing", "Fake.Missing", {}, "cannot load " + (home_ / "gone.so").string()},
        {"no IObjectSafety", "Fake.Object", {"QUILLMARK_FAKE_SAFETY=absent"},
         "Fake.Object is not marked safe for scripting (0x80004002)"},
        {"safety options refused", "Fake.Object", {"QUILLMARK_FAKE_SAFETY=refuse"},
         "Fake.Object refused to be scripted safely (0x80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = page("print('before');\nvar o = new ActiveXObject('" + c.progId + "');\nprint('after');\n", {},
                             c.environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "before\n");
        const std::string prefix = pageName() + ":2: Automation server can't create object: ";
        EXPECT_EQ(run.err.rfind(prefix + c.error, 0), 0u) << run.err;
    }
}

// Nothing here checks release directly. The "still alive" check in host() fails the test if any of
// these kept references outlives the module.
TEST_F(HostTest, ObjectsAreReleasedBeforeTheModuleUnloads) {
    // References kept in globals, closures, method functions, child objects,
    // cycles through script objects, and a run that ends in an error.
    const std::string keep = std::string(CREATE) +
                             "var child = o.Make('child');\n"
                             "var echo = child.Echo;\n"
                             "var ring = {object: o};\nring.self = ring;\n"
                             "var later = (function (x) { return function () { return x.Count; }; })(child);\n"
                             "print(echo('kept'), later(), o.Describe(child, o));\n";
    const HostRun ended = page(keep);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    // later() reads child.Count through the closure, and child was never changed, so it prints 0.
    EXPECT_EQ(ended.out, "kept 0 DISPATCH DISPATCH\n");
    // The same references are made again, but the run ends in an error instead of normally, so
    // release on the error path is covered too.
    const HostRun failed = page(keep + "o.Broken();\n");
    EXPECT_EQ(failed.exitCode, 1);
}

TEST_F(HostTest, AnswersFileAnswersRequestsAndTheLogRecordsEach) {
    // The file holds "yes" and then a blank line. The test expects the second Confirm to find no
    // answer left, so that blank line does not count as one.
    writeFile(home_ / "answers.txt", "yes\n\n");
    const std::string log = (home_ / "ui.log").string();
    const HostRun run = page(std::string(CREATE) + "print(o.Confirm('first'), o.Confirm('second'));\n",
                         {"--answers", (home_ / "answers.txt").string(), "--ui-log", log});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The second request finds no answer left: the safe default, and a note.
    EXPECT_EQ(run.out, "yes no\n");
    EXPECT_NE(run.err.find("no answer left"), std::string::npos) << run.err;
    // The log has one JSON object per request. A request that fell back to the default is recorded
    // as "unanswered", even though the page received "no".
    EXPECT_EQ(readFile(log),
              "{\"kind\":\"box\",\"caption\":\"Fake\",\"text\":\"first\",\"buttons\":\"yesno\",\"icon\":\"question\","
              "\"owner\":\"none\",\"answer\":\"yes\"}\n"
              "{\"kind\":\"box\",\"caption\":\"Fake\",\"text\":\"second\",\"buttons\":\"yesno\",\"icon\":\"question\","
              "\"owner\":\"none\",\"answer\":\"unanswered\"}\n");

    // The log is appended to, run after run.
    const HostRun again = page(std::string(CREATE) + "o.Confirm('third');\n", {"--ui-log", log});
    // No --answers is given here, so the console answers; with no terminal attached the answer is
    // No. Only the last record is compared, because the log still holds the two earlier ones.
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Without answers the console answers; without a terminal, No.
    EXPECT_EQ(readFile(log).substr(readFile(log).rfind("{\"kind\"")),
              "{\"kind\":\"box\",\"caption\":\"Fake\",\"text\":\"third\",\"buttons\":\"yesno\",\"icon\":\"question\","
              "\"owner\":\"none\",\"answer\":\"no\"}\n");
}

TEST_F(HostTest, InputsOfTheHostAreCheckedBeforeThePageRuns) {
    writeFile(home_ / "answers.txt", "yes\nperhaps\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {"answers line that is not an answer", {"--answers", (home_ / "answers.txt").string()},
         (home_ / "answers.txt").string() + ":2: not an answer"},
        {"answers file missing", {"--answers", (home_ / "none.txt").string()}, "cannot read the answers file"},
        {"log that cannot be opened", {"--ui-log", (home_ / "no" / "such" / "ui.log").string()}, "cannot open the log"},
        {"unknown option", {"--verbose", "yes"}, "unknown option --verbose"},
        {"unknown interface", {"--ui", "gtk"}, "--ui is console, qt or scripted, not gtk"},
        // Answers are for the scripted interface only.
        {"answers with windows", {"--ui", "qt", "--answers", (home_ / "answers.txt").string()},
         "--answers needs the scripted interface, not --ui qt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = page("print('ran');\n", c.options);
        // Exit code 2 together with empty stdout shows that the check happened before the page's
        // print('ran') could run.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

// The commands listed under "Subcommands:" in a help text.
std::vector<std::string> subcommandsIn(const std::string& help) {
    std::vector<std::string> names;
    // The heading is searched with its newlines on both sides, so it must start a line and stand
    // alone on it.
    const auto start = help.find("\nSubcommands:\n");
    if (start == std::string::npos) return names;
    // 14 is the length of "\nSubcommands:\n" (two newlines and 12 characters), so the stream
    // starts at the first listed command.
    std::istringstream lines(help.substr(start + 14));
    // Listing ends at the first line that is not indented by two spaces, or at the end of the
    // text.
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
        // Takes the word from column 2 up to the next space: "  list   Lists..." gives "list".
        // With no space at all, find returns npos, and the huge length makes substr take the rest
        // of the line.
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST_F(HostTest, EveryCommandAnswersHelp) {
    // Walks the tree the root's help shows, so that a command added later is
    // covered too.
    std::vector<std::vector<std::string>> pending{{}};
    size_t seen = 0;
    while (!pending.empty()) {
        // A copy, not a reference, because pop_back on the next line would destroy the element a
        // reference points to.
        const std::vector<std::string> path = pending.back();
        pending.pop_back();
        std::string name = "quillmark";
        for (const auto& word : path) name += " " + word;
        SCOPED_TRACE(name);
        // Each string is built from the const char* literals. Both spellings must print the usage
        // to stdout, exit 0 and write nothing to stderr.
        for (const std::string flag : {"--help", "-h"}) {
            std::vector<std::string> words = path;
            words.push_back(flag);
            const HostRun run = host(words);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_NE(run.out.find("Usage: " + name + " "), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
            // Only --help goes on to the manual-page check, the "help" command comparison and the
            // subcommand expansion, so each subcommand is pushed once, not once per flag.
            if (flag == std::string("-h")) continue;
            // The top-level commands each have their manual page.
            if (path.size() == 1) {
                // QUILLMARK_SOURCE_DIR is expected from the build. Only first-level commands such
                // as "run" or "store" need a page named quillmark-<command>.1.
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(QUILLMARK_SOURCE_DIR) / "doc" / "man" /
                                                    ("quillmark-" + path.front() + ".1")));
            }
            // "quillmark help <path>" must print exactly what "<path> --help" printed.
            std::vector<std::string> asked{"help"};
            asked.insert(asked.end(), path.begin(), path.end());
            EXPECT_EQ(host(asked).out, run.out);
            for (const auto& sub : subcommandsIn(run.out)) {
                auto next = path;
                next.push_back(sub);
                pending.push_back(next);
            }
        }
        ++seen;
    }
    // Fifteen or more commands visited guards against a help format change that would make
    // subcommandsIn find nothing and leave only the root tested.
    EXPECT_GE(seen, 15u);
}

TEST_F(HostTest, CommandLineFormsAndExitCodes) {
    writeFile(home_ / "page.js", "print('ran', WScript.Arguments.length);\n");
    writeFile(home_ / "answers.txt", "yes\n");
    const std::string page = (home_ / "page.js").string();
    const std::string answers = (home_ / "answers.txt").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;  // the start of standard output
        std::string err;  // found in standard error
    };
    // In the "option=value" case the file's single answer goes unused, and the host reports that
    // on stderr while still exiting 0.
    const Case cases[] = {
        {"version", {"--version"}, 0, "quillmark 1.", ""},
        {"option=value", {"run", "--answers=" + answers, page}, 0, "ran 0\n", "1 answer(s) were not used"},
        // Everything after the page is the page's, options and "--" too.
        {"options after the page", {"run", page, "--answers", "x", "--"}, 0, "ran 3\n", ""},
        {"-- before the page", {"run", "--", page}, 0, "ran 0\n", ""},
        {"no command", {}, 2, "", "Usage: quillmark"},
        // A misspelt command, at the top and inside a group.
        {"unknown command", {"rnu", page}, 2, "", "quillmark: unknown command rnu"},
        {"unknown subcommand", {"store", "lsit"}, 2, "", "quillmark store: unknown command lsit"},
        {"unknown option", {"run", "--verbose", page}, 2, "", "quillmark run: unknown option --verbose"},
        {"missing page", {"run"}, 2, "", "PAGE is required"},
        {"option without its value", {"register", "--module"}, 2, "", "--module"},
        {"option given twice", {"run", "--answers", answers, "--answers", answers, page}, 2, "", "--answers"},
        {"argument too many", {"store", "provider", "list", "extra"}, 2, "", "unexpected argument extra"},
        {"unknown interface for the demo", {"demo", "--ui=gtk"}, 2, "", "--ui is console, qt or scripted, not gtk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = host(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // Usage errors that come with arguments must point to --help. "no command" is left out
        // because it prints the usage itself.
        if (c.exitCode == 2 && !c.arguments.empty()) {
            EXPECT_NE(run.err.find("--help' for usage"), std::string::npos) << run.err;
        }
    }
}

TEST_F(HostTest, PagesGetTheirArgumentsAndMayComeFromStandardInput) {
    const std::string script =
        "var a = WScript.Arguments;\n"
        "print(a.length, a.Count());\n"
        "for (var i = 0; i < a.length; ++i) print(i, '[' + a(i) + ']', a.Item(i) === a(i), a(i).length);\n"
        "try { a(a.length); } catch (e) { print(e.name, e.message); }\n"
        "try { a.Item(-1); } catch (e) { print(e.name, e.message); }\n";
    // "中文😀" has 4 UTF-16 units. The empty string, "--flag" and "-" come after the page, so they
    // are passed through as arguments rather than read as options or as a request for standard
    // input.
    const std::vector<std::string> arguments{"one", "中文😀", "", "--flag", "-"};
    const std::string expected =
        "5 5\n"
        "0 [one] true 3\n"
        "1 [中文😀] true 4\n"
        "2 [] true 0\n"
        "3 [--flag] true 6\n"
        "4 [-] true 1\n"
        "RangeError Subscript out of range\n"
        "RangeError Subscript out of range\n";

    writeFile(home_ / "args.js", script);
    std::vector<std::string> fromFile{"run", (home_ / "args.js").string()};
    fromFile.insert(fromFile.end(), arguments.begin(), arguments.end());
    const HostRun run = host(fromFile);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    std::vector<std::string> fromInput{"run", "-"};
    fromInput.insert(fromInput.end(), arguments.begin(), arguments.end());
    // Here the "-" right after "run" names standard input as the page, and the script text is
    // supplied on descriptor 0.
    const HostRun piped = runHost(home_, fromInput, {}, {{0, script}});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, expected);
    // A page from standard input is named "-" in its errors.
    const HostRun failed = runHost(home_, {"run", "-"}, {}, {{0, "\nthrow new Error('stop');\n"}});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "-:2: stop\n");
}

// A hive that does not parse would read as empty: every command would say
// "not registered" or "no providers" and succeed. A key nested far too deep
// is one way to damage it (it crashed every command once).
TEST_F(HostTest, ADamagedRegistryStopsEveryCommandWithItsFileAndLine) {
    std::string deep = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 1000000; ++i) deep += "\\k";
    // This overwrites the registry that SetUp created, so even "register" must refuse the file
    // rather than start a new one.
    writeFile(home_ / "registry.reg", deep + "]\n");
    const std::string module = (binFolder() / "libqm_fake_module.so").string();
    const std::vector<std::vector<std::string>> commands = {
        {"run", pageName()},
        {"register", "--module", module},
        {"unregister", "--module", module},
        {"store", "provider", "list"},
        {"store", "list"},
        {"bridge", "origins", "list"},
    };
    writeFile(home_ / "page.js", "print('ran');\n");
    for (const auto& command : commands) {
        // Every command listed has at least two words, so command[1] always exists.
        SCOPED_TRACE(command[0] + " " + command[1]);
        const HostRun run = host(command);
        // Exit code 1 rather than 2: the command line is valid, and it is the registry file that
        // fails.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find((home_ / "registry.reg").string() + ": line 3: a key nested deeper than 512 levels"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(HostTest, WindowsAreShownWhenAskedFor) {
    const std::string log = (home_ / "ui.log").string();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        int exitCode;
        std::string out;
        std::string err;  // part of standard error
    };
    // Only the offscreen case writes the log. With QUILLMARK_UI_TIMEOUT=1 the unanswered window
    // closes as No, which is the single line the log is expected to hold at the end.
    const Case cases[] = {
        // A window nobody answers closes after QUILLMARK_UI_TIMEOUT: No.
        {"windows, offscreen", {"--ui", "qt", "--ui-log", log}, {"QT_QPA_PLATFORM=offscreen", "QUILLMARK_UI_TIMEOUT=1"},
         0, "no\n", ""},
        {"windows without a display", {"--ui", "qt"}, {}, 1, "", "cannot show windows: no display"},
        {"windows on a display that is not there", {"--ui", "qt"}, {"DISPLAY=:77"}, 1, "", "cannot be reached"},
        {"scripted without answers: safe defaults", {"--ui", "scripted"}, {}, 0, "no\n", "no answer left"},
        {"console without a terminal", {"--ui", "console"}, {}, 0, "no\n", "-> no terminal: answered No"},
    };
    // Whatever display the test runs under is not the one these runs get.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    // The display variables were removed from this process just above, so each run sees only the
    // variables its case adds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options and environment come from the case; the script is the same every time, so
        // each run asks a single question.
        const HostRun run = page(std::string(CREATE) + "print(o.Confirm('first'));\n", c.options, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    // The windows' answer is logged as any other.
    EXPECT_EQ(readFile(log),
              "{\"kind\":\"box\",\"caption\":\"Fake\",\"text\":\"first\",\"buttons\":\"yesno\",\"icon\":\"question\","
              "\"owner\":\"none\",\"answer\":\"no\"}\n");
}

// The windows live in a library of their own, loaded only when chosen: the
// host, the control and the platform libraries never pull Qt in.
TEST_F(HostTest, NothingButTheWindowLibraryLinksQt) {
    struct Case {
        const char* file;
        bool qt;
    };
    // Only the Qt window library may depend on libQt6. The executable, the control and the other
    // platform libraries must not.
    for (const Case& c : {Case{"quillmark", false}, Case{"libquillmark.so", false}, Case{"libqm_ui.so", false},
                          Case{"libqm_crypto.so", false}, Case{"libquillmark_ui_qt.so", true}}) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path file = binFolder() / c.file;
        ASSERT_TRUE(std::filesystem::exists(file));
        // ldd lists the shared libraries a file depends on, including indirect ones, so even an
        // indirect dependency on Qt fails the check.
        const testing_support::ProcessRun run = testing_support::runProcess({"ldd", file.string()}, home_);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find("libQt6") != std::string::npos, c.qt) << run.out;
    }
}

TEST_F(HostTest, DemoWantsAnEmptyHome) {
    writeFile(home_ / "occupied" / "file", "x");
    // A folder that already holds a file counts as a usage error (exit 2), not a run-time failure.
    const HostRun run = host({"demo", "--home", (home_ / "occupied").string()});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("must be an empty or absent folder"), std::string::npos) << run.err;
}

TEST_F(HostTest, DemoRunsTheBundledPagesAgainstTheControl) {
    // This uses FAIL, not a skip, so a build without the control module fails this test.
    if (!std::filesystem::exists(binFolder() / "libquillmark.so")) FAIL() << "the control module is not built";
    // With a umask that takes nothing away, every secret must still be its
    // owner's alone: created so, not changed so afterwards.
    const mode_t umask = ::umask(0);
    // The umask was set to 0 just above, so any file or folder the demo creates keeps exactly the
    // mode it asked for. The previous mask returned by umask is restored right after.
    const HostRun run = host({"demo", "--home", (home_ / "demo").string()});
    ::umask(umask);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("== 01_base64.js =="), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home_ / "demo" / "registry.reg"));

    using std::filesystem::perms;
    // Masking keeps only the permission bits and drops anything else status() reports.
    const auto modeOf = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & perms::mask;
    };
    // The keys folder and the token folder are checked first. Every entry of keys is then opened
    // as a folder, so a plain file directly inside keys would make directory_iterator throw.
    std::vector<std::filesystem::path> secrets = {home_ / "demo" / "keys", home_ / "demo" / "softhsm" / "tokens"};
    for (const auto& container : std::filesystem::directory_iterator(home_ / "demo" / "keys")) {
        secrets.push_back(container.path());
        for (const auto& file : std::filesystem::directory_iterator(container.path())) secrets.push_back(file.path());
    }
    // More than three paths means the demo left at least two entries under keys.
    EXPECT_GT(secrets.size(), 3u);
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.string());
        // Folders must be exactly 0700 (owner_all) and files exactly 0600, with no group or other
        // bits set.
        EXPECT_EQ(modeOf(secret), std::filesystem::is_directory(secret) ? perms::owner_all
                                                                         : (perms::owner_read | perms::owner_write));
    }
}

}  // namespace
