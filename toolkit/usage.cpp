// The usage line shown with every refusal and the full help of --help.
#include <string>
#include <string_view>
#include <vector>

#include "gis_private.h"

namespace {

// What stands after "key=" in the usage line.
std::string value_word(const Option &option) {
    // A prompt outranks the type: an option that has one shows "name" even though its type is a
    // string.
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

// The type in the help's parentheses. Unlike value_word it ignores the prompt, so a string option
// with a prompt reads "key=name  (string, required)".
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

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (true) {
        const size_t at = text.find(separator);
        // Without a further separator, at is npos and substr takes all the remaining text, which
        // makes the last part.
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

// Built anew on each call, so the descriptions are looked up through G_lib_text at the time the
// help is printed. Both usage_line and help_text read this list, so a flag added here appears in
// both.
std::vector<flag_help> toolkit_flags() {
    return {
        {"--overwrite", G_lib_text("Allow the output to replace an existing raster")},
        {"--quiet", G_lib_text("Show only important messages, warnings and errors")},
        {"--verbose", G_lib_text("Show more messages")},
        {"--help", G_lib_text("Print this help and exit")},
    };
}

void append_flag_help(std::string &text, const Flag &flag) {
    text += std::string("  -") + flag.key + "\n";
    // Label and description are independent: either may be null, and its line is then left out.
    if (flag.label != nullptr)
        text += std::string("      ") + flag.label + "\n";
    if (flag.description != nullptr)
        text += std::string("      ") + flag.description + "\n";
}

void append_option_help(std::string &text, const Option &option) {
    text += "  ";
    text += option.key;
    text += "=";
    text += value_word(option);
    text += "  (";
    text += type_name(option);
    text += ", ";
    text += option.required == YES ? G_lib_text("required") : G_lib_text("optional");
    text += ")\n";
    if (option.label != nullptr)
        text += std::string("      ") + option.label + "\n";
    if (option.description != nullptr)
        text += std::string("      ") + option.description + "\n";
    if (option.options != nullptr) {
        text += std::string("      ") + G_lib_text("Allowed values: ");
        // Values are separated by bare commas, and "1,2,3" is printed as "1, 2, 3".
        const std::vector<std::string> values = split(option.options, ',');
        for (size_t i = 0; i < values.size(); ++i)
            text += (i > 0 ? ", " : "") + values[i];
        text += "\n";
    }
    if (option.descriptions != nullptr) {
        // Values and their explanations alternate between semicolons: "a;first;b;second" prints
        // "a: first" and "b: second". The loop needs a complete pair, so a last part without a
        // partner, such as the empty one after a closing semicolon, is dropped.
        const std::vector<std::string> pairs = split(option.descriptions, ';');
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            text += "        " + pairs[i] + ": " + pairs[i + 1] + "\n";
    }
    if (const char *preset = korvane_gis::default_answer(option); preset != nullptr)
        text += std::string("      ") + G_lib_text("Default: ") + preset + "\n";
}

} // namespace

namespace korvane_gis {

std::string usage_line() {
    std::string line = std::string(G_lib_text("Usage: ")) + G_program_name();
    for (const Option *option : defined_options()) {
        const char *preset = default_answer(*option);
        // A default takes the place of the type word, so the line shows the value that applies
        // when the option is left out.
        const std::string word =
            std::string(option->key) + "=" + (preset != nullptr ? preset : value_word(*option));
        // Brackets mark what may be omitted. A required option with a default may be, so it shows
        // as "[key=1]", whereas one without a default shows as "key=integer".
        const bool needed = option->required == YES && preset == nullptr;
        line += " " + (needed ? word : "[" + word + "]");
    }
    for (const Flag *flag : defined_flags())
        line += std::string(" [-") + flag->key + "]";
    for (const flag_help &flag : toolkit_flags())
        line += std::string(" [") + flag.name + "]";
    return line;
}

// Each section ends with its own blank line, so a module without a label, description or keywords
// leaves no gap. Flags and options follow the order of defined_flags and defined_options, with the
// toolkit's own flags after the module's.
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
    text += std::string(G_lib_text("Flags:")) + "\n";
    for (const Flag *flag : defined_flags())
        append_flag_help(text, *flag);
    for (const flag_help &flag : toolkit_flags())
        text += std::string("  ") + flag.name + "\n      " + flag.description + "\n";
    text += "\n" + std::string(G_lib_text("Options:")) + "\n";
    for (const Option *option : defined_options())
        append_option_help(text, *option);
    return text;
}

} // namespace korvane_gis
