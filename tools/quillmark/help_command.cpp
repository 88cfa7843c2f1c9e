// `quillmark help [COMMAND...]` and `quillmark completion bash`: the help of
// any command, and a bash completion made from the command tree itself, so
// that it never lags behind the commands.

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "exit_status.h"

namespace host {
namespace {

// Walks the names down a freshly built command tree, one subcommand level per name; for example,
// ["completion"] reaches that command. An unknown name is a UsageError naming the path so far.
// Help is printed with the parent's path as its prefix.
int helpCommand(const std::vector<std::string>& names) {
    const std::unique_ptr<CLI::App> root = cli::makeApp();
    CLI::App* app = root.get();
    for (const std::string& name : names) {
        CLI::App* next = nullptr;
        // An empty filter returns every subcommand; if two subcommands share a name, the last one
        // wins.
        for (CLI::App* sub : app->get_subcommands({})) {
            if (sub->get_name() == name) next = sub;
        }
        if (next == nullptr) throw UsageError("no command " + cli::commandPath(*app) + " " + name);
        app = next;
    }
    std::string prefix;
    if (app->get_parent() != nullptr) prefix = cli::commandPath(*app->get_parent());
    std::cout << app->help(prefix);
    return EXIT_OK;
}

struct CommandWords {
    std::vector<std::string> words;  // options and command names
    bool takesFiles = false;         // has a positional argument
};

bool isFileType(const std::string& type) {
    return type == "FILE" || type == "PATH" || type == "DIR" || type == "IN" || type == "OUT";
}

void collect(const CLI::App& app, const std::string& path, std::map<std::string, CommandWords>& commands,
             std::set<std::string>& fileOptions, std::set<std::string>& valueOptions) {
    CommandWords& here = commands[path];
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional()) {
            here.takesFiles = true;
            continue;
        }
        // An option takes a value when it expects at least one item; flags expect none, so they
        // are only offered as words.
        const bool takesValue = option->get_items_expected_max() > 0 && option->get_expected_min() > 0;
        for (const std::string& name : option->get_lnames()) {
            here.words.push_back("--" + name);
            // Value-taking options are split by type name: those with a file-like type name
            // complete file names, and the rest complete nothing.
            if (takesValue) (isFileType(option->get_type_name()) ? fileOptions : valueOptions).insert("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            here.words.push_back("-" + name);
            if (takesValue) (isFileType(option->get_type_name()) ? fileOptions : valueOptions).insert("-" + name);
        }
    }
    // Recurses so that every command path gets an entry, keyed by its names each preceded by a
    // space; for example, " base64" for a top-level command and "" for the root. The key matches
    // the "$path $word" the generated script builds.
    for (const CLI::App* sub : app.get_subcommands({})) {
        here.words.push_back(sub->get_name());
        collect(*sub, path + " " + sub->get_name(), commands, fileOptions, valueOptions);
    }
}

std::string joined(const std::set<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// The generated script walks the words typed so far to find the command path. On the way it skips
// options, and also the word after a value-taking option. The previous word then decides the
// completion if it is a value-taking option. Otherwise the script offers the path's options and
// subcommands, plus file names when the command takes a positional argument and the current word
// does not start with a dash.
std::string bashCompletion() {
    const std::unique_ptr<CLI::App> root = cli::makeApp();
    std::map<std::string, CommandWords> commands;
    std::set<std::string> fileOptions;
    std::set<std::string> valueOptions;
    collect(*root, "", commands, fileOptions, valueOptions);
    std::set<std::string> valueTaking = fileOptions;
    valueTaking.insert(valueOptions.begin(), valueOptions.end());

    std::ostringstream out;
    out << "# bash completion for quillmark; made by `quillmark completion bash`.\n"
           "_quillmark() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local path= i word\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        case $word in\n"
           "        "
        << joined(valueTaking, "|")
        << ") ((i++)); continue ;;\n"
           "        -*) continue ;;\n"
           "        esac\n"
           "        case \"$path $word\" in\n";
    for (const auto& [path, words] : commands) {
        // Only known command paths are extended; any other word, such as a positional argument,
        // ends the walk.
        if (!path.empty()) out << "        \"" << path << "\") path=\"$path $word\" ;;\n";
    }
    out << "        *) break ;;\n"
           "        esac\n"
           "    done\n"
           "    case $prev in\n";
    if (!fileOptions.empty()) {
        out << "    " << joined(fileOptions, "|") << ")\n"
            << "        COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null; return ;;\n";
    }
    // After an option that takes a non-file value, nothing is offered.
    if (!valueOptions.empty()) out << "    " << joined(valueOptions, "|") << ") return ;;\n";
    out << "    esac\n"
           "    local words= files=\n"
           "    case $path in\n";
    for (const auto& [path, words] : commands) {
        std::string list;
        for (const std::string& word : words.words) list += (list.empty() ? "" : " ") + word;
        // The root's entry has the empty path, so its case "" applies before any command has been
        // typed.
        out << "    \"" << path << "\") words=\"" << list << "\"" << (words.takesFiles ? "; files=1" : "") << " ;;\n";
    }
    out << "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "    if [[ -n $files && $cur != -* ]]; then\n"
           "        COMPREPLY+=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null\n"
           "    fi\n"
           "}\n"
           "complete -F _quillmark quillmark\n";
    return out.str();
}

void defineHelp(CLI::App& root) {
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App& help = cli::addCommand(root, "help", "show the help of quillmark or of one of its commands",
                                     [names] { return helpCommand(*names); });
    help.add_option("COMMAND", *names, "a command, and a subcommand of it");

    auto shell = std::make_shared<std::string>();
    CLI::App& completion = cli::addCommand(root, "completion", "print the shell completion script (bash)", [shell] {
        std::cout << bashCompletion();
        return EXIT_OK;
    });
    // Only bash is accepted, and the value is never read since there is one script.
    completion.add_option("SHELL", *shell, "the shell")->required()->check(CLI::IsMember({"bash"}));
}

const cli::Registration registration(cli::ORDER_HELP, defineHelp);

}  // namespace
}  // namespace host
