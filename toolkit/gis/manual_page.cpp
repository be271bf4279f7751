// The module's manual page in roff (man macros), from the records that the
// help is built from, so that the page and --help always say the same.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "gis_private.h"

namespace {

using korvane_gis::help_entry;

// Text for roff: backslashes and minus signs escaped, blank lines turned
// into paragraph breaks, and a line that would start with a control
// character made plain text.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A pair of newlines ends the paragraph: "a\n\nb" becomes "a", ".PP" and "b" on three
        // lines. The second newline is skipped here, and line_start stays true so that a dot
        // opening the new paragraph is still guarded.
        if (c == '\n' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\n.PP\n";
            ++i;
            line_start = true;
            continue;
        }
        // roff takes a line that starts with a dot or an apostrophe as a request and would drop
        // its text. The zero-width \& in front makes ".5 m" print as written. The flag starts out
        // true, so the first character of each text is guarded even where the caller places it in
        // the middle of a line, which does no harm.
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char may hold for bytes above 127,
    // hence the cast to unsigned char.
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// A section's title as the help prints it, without the colon.
std::string title(const char *help_title) {
    std::string text(help_title);
    // "Flags:" becomes "Flags"; a translation that ends in something other than a colon is kept
    // whole.
    if (!text.empty() && text.back() == ':')
        text.pop_back();
    return text;
}

void append_entries(std::string &page, const std::vector<help_entry> &entries) {
    for (const help_entry &entry : entries) {
        // .TP takes the next line as the tag and indents what follows, so the term has to fill
        // exactly one line.
        page += ".TP\n\\fB" + roff(entry.term) + "\\fR\n";
        // roff joins consecutive text lines into one paragraph; .br before each line but the first
        // keeps them apart.
        for (size_t i = 0; i < entry.lines.size(); ++i)
            page += (i > 0 ? ".br\n" : "") + roff(entry.lines[i]) + "\n";
    }
}

void append_header(std::string &page, const GModule &module) {
    const std::string program = G_program_name();
    // .TH has to come before the other macros of the page. Its arguments are the title, section 1,
    // an empty date, the first line of the version text as the source, and the manual's name.
    page += ".TH " + upper(program) + " 1 \"\" \"" + roff(first_line(korvane_gis::version_text())) +
            "\" \"" + roff(G_lib_text("User Commands")) + "\"\n";
    page += ".nh\n.ad l\n"; // no hyphenation, ragged right: words stay whole
    // The label is preferred for the one-line summary; the description stands in when there is
    // none, and with neither the dash is followed by nothing.
    const char *summary = module.label != nullptr ? module.label : module.description;
    page += ".SH NAME\n" + roff(program) + " \\- " + roff(summary != nullptr ? summary : "") + "\n";
    const std::string usage = korvane_gis::usage_line();
    // Whatever precedes the program name in the usage line is dropped, as the name is printed
    // again in bold: for a program "prog", "Usage: prog [-f]" leaves " [-f]". If the name is not
    // found, the whole usage line follows it.
    const size_t words = usage.find(program);
    page += ".SH SYNOPSIS\n\\fB" + roff(program) + "\\fR" +
            roff(words == std::string::npos ? usage : usage.substr(words + program.size())) + "\n";
}

void append_description(std::string &page, const GModule &module) {
    page += ".SH DESCRIPTION\n";
    if (module.description != nullptr)
        page += roff(module.description) + "\n";
    if (!korvane_gis::module_keywords().empty()) {
        std::string keywords;
        // The separator depends on what has been gathered so far, so two keywords give "a, b" with
        // no comma at either end.
        for (const std::string &keyword : korvane_gis::module_keywords())
            keywords += (keywords.empty() ? "" : ", ") + keyword;
        page += ".PP\n" + roff(title(G_lib_text("Keywords:"))) + ": " + roff(keywords) + "\n";
    }
}

} // namespace

std::string korvane_gis::manual_page() {
    const GModule &module = module_record();
    std::string page;
    append_header(page, module);
    append_description(page, module);
    page += ".SH OPTIONS\n.SS " + roff(title(G_lib_text("Flags:"))) + "\n";
    append_entries(page, flag_entries());
    page += ".SS " + roff(title(G_lib_text("Options:"))) + "\n";
    append_entries(page, option_entries());
    if (module.output != nullptr)
        page += ".SH OUTPUT\n" + roff(module.output) + "\n";
    if (!environment_variables().empty()) {
        page += ".SH ENVIRONMENT\n";
        append_entries(page, environment_entries());
    }
    page += ".SH \"EXIT STATUS\"\n" + roff(exit_status_text()) + "\n";
    if (module.example != nullptr) {
        // .nf keeps the example's own line breaks and .RS indents it; both are undone before the
        // description, which is filled as normal text. A description without an example is not
        // printed.
        page += ".SH EXAMPLES\n.nf\n.RS\n" + roff(module.example) + "\n.RE\n.fi\n";
        if (module.example_description != nullptr)
            page += ".PP\n" + roff(module.example_description) + "\n";
    }
    return page;
}
