// The usage line shown with every refusal and the full help of --help, and
// the entries that the help and the manual page share.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gis_private.h"

namespace {

using korvane_gis::help_entry;

// What stands after "key=" in the usage line.
std::string value_word(const Option &option) {
    // The prompt wins over the type: a string option that names a map shows as "input=name", not
    // "input=string".
    if (option.gisprompt != nullptr)
        return "name";
    switch (option.type) {
    case TYPE_INTEGER:
        return "integer";
    case TYPE_DOUBLE:
        return "float";
    default:
        return "string";
    }
}

const char *type_name(const Option &option) {
    switch (option.type) {
    case TYPE_INTEGER:
        return G_lib_text("integer");
    case TYPE_DOUBLE:
        return G_lib_text("float");
    default:
        return G_lib_text("string");
    }
}

// Gives one part more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (true) {
        const size_t at = text.find(separator);
        // Without a further separator `at` is npos, and substr then takes all that is left as the
        // last part.
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

struct flag_help {
    const char *name;
    const char *description;
};

// These entries only describe the flags; G_parser recognizes each by its own comparison, so a new
// flag needs a change in both places. The list is built at each call, so the texts are looked up
// then.
std::vector<flag_help> toolkit_flags() {
    return {
        {"--overwrite", G_lib_text("Allow the output to replace an existing raster")},
        {"--quiet", G_lib_text("Show only important messages, warnings and errors")},
        {"--verbose", G_lib_text("Show more messages")},
        {"--help", G_lib_text("Print this help and exit")},
        {"--version", G_lib_text("Print the versions of the program, GDAL and OpenMP and exit")},
        {"--man-page", G_lib_text("Print the manual page (roff) and exit")},
    };
}

// For the standard thread option the term is "nprocs=integer  (integer, optional)", followed by
// its label, its description and "Default: 0".
help_entry option_entry(const Option &option) {
    help_entry entry;
    entry.term = std::string(option.key) + "=" + value_word(option) + "  (" + type_name(option) +
                 ", " + (option.required == YES ? G_lib_text("required") : G_lib_text("optional")) +
                 ")";
    if (option.label != nullptr)
        entry.lines.emplace_back(option.label);
    if (option.description != nullptr)
        entry.lines.emplace_back(option.description);
    if (option.options != nullptr) {
        std::string line = G_lib_text("Allowed values: ");
        const std::vector<std::string> values = split(option.options, ',');
        for (size_t i = 0; i < values.size(); ++i)
            line += (i > 0 ? ", " : "") + values[i];
        entry.lines.push_back(line);
    }
    // Values and their texts alternate: "a;first;b;second" gives "  a: first" and "  b: second".
    // The two leading blanks make append_entries indent these lines deeper. A last item without a
    // partner is left out.
    if (option.descriptions != nullptr) {
        const std::vector<std::string> pairs = split(option.descriptions, ';');
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            entry.lines.push_back("  " + pairs[i] + ": " + pairs[i + 1]);
    }
    if (const char *preset = korvane_gis::default_answer(option); preset != nullptr)
        entry.lines.push_back(std::string(G_lib_text("Default: ")) + preset);
    return entry;
}

constexpr size_t help_width = 78;

// Fills one paragraph into lines of at most help_width columns (a longer
// word stands alone), each starting with `indent`.
std::string filled(std::string_view paragraph, const std::string &indent) {
    std::string text;
    std::string line;
    for (const std::string &word : split(paragraph, ' ')) {
        // Two blanks in a row give an empty word; dropping it leaves a single blank between words.
        if (word.empty())
            continue;
        // The 1 is the blank before the word. With an indent of 6 and 65 characters in the line, a
        // word of 6 still fits (78), while one of 7 starts a new line. An empty line is never
        // flushed, so an overlong word gets no blank line before it.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > help_width) {
            text += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return line.empty() ? text : text + indent + line + "\n";
}

// The paragraphs of a text, which are separated by blank lines.
std::vector<std::string> paragraphs(std::string_view text) {
    std::vector<std::string> parts;
    // Stopping on an empty rest means that a text ending in a blank line adds no empty paragraph.
    while (!text.empty()) {
        const size_t at = text.find("\n\n");
        std::string part(text.substr(0, at));
        // Line breaks inside a paragraph become blanks, because `filled` splits at blanks alone
        // and chooses its own breaks.
        std::replace(part.begin(), part.end(), '\n', ' ');
        parts.push_back(part);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 2);
    }
    return parts;
}

// The leading line break leaves a blank line after the section before, whose text already ends its
// own last line.
void append_section(std::string &text, const char *title) {
    text += "\n" + std::string(title) + "\n";
}

// Entries indented by two columns, their lines by six, each line filled and
// its own leading blanks kept.
void append_entries(std::string &text, const std::vector<help_entry> &entries) {
    for (const help_entry &entry : entries) {
        text += "  " + entry.term + "\n";
        for (const std::string &line : entry.lines) {
            // The blanks are taken off and added to the indent, so that wrapped lines align too: "
            // a: first" is filled at 8 columns. An empty or all-blank line is skipped.
            const size_t start = line.find_first_not_of(' ');
            if (start != std::string::npos)
                text += filled(line.substr(start), std::string(6 + start, ' '));
        }
    }
}

// Each filled paragraph ends its last line, so one more line break makes the blank line between
// two.
void append_paragraphs(std::string &text, const char *paragraphs_text) {
    const std::vector<std::string> parts = paragraphs(paragraphs_text);
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i > 0 ? "\n" : "") + filled(parts[i], "  ");
}

} // namespace

namespace korvane_gis {

// The module's own flags come first, in definition order, then the toolkit's.
std::vector<help_entry> flag_entries() {
    std::vector<help_entry> entries;
    for (const Flag *flag : defined_flags()) {
        // Starting from a std::string matters: adding the key, a character, to a plain literal
        // would move a pointer instead of joining text.
        help_entry entry{std::string("-") + flag->key, {}};
        for (const char *line : {flag->label, flag->description})
            if (line != nullptr)
                entry.lines.emplace_back(line);
        entries.push_back(entry);
    }
    for (const flag_help &flag : toolkit_flags())
        entries.push_back({flag.name, {flag.description}});
    return entries;
}

std::vector<help_entry> option_entries() {
    std::vector<help_entry> entries;
    for (const Option *option : defined_options())
        entries.push_back(option_entry(*option));
    return entries;
}

std::vector<help_entry> environment_entries() {
    std::vector<help_entry> entries;
    for (const environment_variable &variable : environment_variables())
        entries.push_back({variable.name, {variable.description}});
    return entries;
}

// Kept as one paragraph without a blank line; append_paragraphs wraps it for the help.
const char *exit_status_text() {
    return G_lib_text("0 after a complete run and after --help, --version and --man-page; 1 when "
                      "the command line is refused, the run fails, or standard output cannot take "
                      "the whole help, version or manual page, with a message on standard error "
                      "that says why; 128 + n when signal n (SIGINT, SIGTERM, SIGHUP, or SIGPIPE "
                      "sent by another process) ends the run, which first removes its temporary "
                      "files. A standard error that is closed or whose reader has gone never "
                      "stops a run: its messages are dropped and the status is that of the work.");
}

// With the four standard options defined in order, the options part reads "input=name output=name
// [memory=integer] [nprocs=0]". The result is a single line, however long.
std::string usage_line() {
    std::string line = std::string(G_lib_text("Usage: ")) + G_program_name();
    for (const Option *option : defined_options()) {
        // G_parser also shows this line after it has stored answers. Reading `option->answer` here
        // would then print a refused run's values as if they were presets.
        const char *preset = default_answer(*option);
        const std::string word =
            std::string(option->key) + "=" + (preset != nullptr ? preset : value_word(*option));
        // A required option with a preset is bracketed as well, since the parser accepts a command
        // line that leaves it out.
        const bool needed = option->required == YES && preset == nullptr;
        line += " " + (needed ? word : "[" + word + "]");
    }
    for (const Flag *flag : defined_flags())
        line += std::string(" [-") + flag->key + "]";
    for (const flag_help &flag : toolkit_flags())
        line += std::string(" [") + flag.name + "]";
    return line;
}

// G_parser prints this for --help before it interprets any other word, so it works beside an
// otherwise wrong command line. Module texts that are null leave out their whole section, title
// included.
std::string help_text() {
    std::string text;
    const GModule &module = module_record();
    if (module.label != nullptr)
        text += std::string(G_lib_text("Label:")) + "\n  " + module.label + "\n\n";
    if (module.description != nullptr)
        text += std::string(G_lib_text("Description:")) + "\n  " + module.description + "\n\n";
    if (!module_keywords().empty()) {
        text += std::string(G_lib_text("Keywords:")) + "\n  ";
        for (size_t i = 0; i < module_keywords().size(); ++i)
            text += (i > 0 ? ", " : "") + module_keywords()[i];
        text += "\n\n";
    }
    text += usage_line() + "\n\n";
    // Written without append_section, as the usage line above has already left a blank line.
    text += std::string(G_lib_text("Flags:")) + "\n";
    append_entries(text, flag_entries());
    append_section(text, G_lib_text("Options:"));
    append_entries(text, option_entries());
    if (module.output != nullptr) {
        append_section(text, G_lib_text("Output:"));
        append_paragraphs(text, module.output);
    }
    if (!environment_variables().empty()) {
        append_section(text, G_lib_text("Environment:"));
        append_entries(text, environment_entries());
    }
    append_section(text, G_lib_text("Exit status:"));
    append_paragraphs(text, exit_status_text());
    if (module.example != nullptr) {
        append_section(text, G_lib_text("Example:"));
        // The example is not filled, so a long command keeps its own line breaks; its description
        // is wrapped, and appears only together with an example.
        text += std::string("  ") + module.example + "\n";
        if (module.example_description != nullptr)
            append_paragraphs(text, module.example_description);
    }
    return text;
}

} // namespace korvane_gis
